// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "run/result.h"

namespace loadgen {

struct HostPort {
    std::string host;  // brackets removed; empty means the local machine
    std::string port;  // a number or a service name, as written
};

// Splits "host:port" at its last colon; an IPv6 host stands in brackets.
// A failure is the cause, "address <text>: <why>".
Result<HostPort> splitHostPort(std::string_view text);

// A decimal number from 0 to 65535, or a TCP service name known to the
// system. An empty port is 0.
Result<uint16_t> resolvePort(std::string_view port);

}  // namespace loadgen
