// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "run/system_error.h"  // callFailure, the cause of most of these texts

namespace loadgen {

// "op tcp[ address]: cause", the text of every socket failure line.
std::string netErrorText(std::string_view op, std::string_view address, std::string_view cause);

// "address <text>: <why>", the cause for address text that cannot be used.
std::string addressFailure(std::string_view text, std::string_view why);

// Numeric "host:port", IPv6 in brackets; an IPv4-mapped IPv6 address shows
// as plain IPv4.
std::string socketAddressText(const sockaddr* address, socklen_t length);

// The port of an IPv4 or IPv6 socket address; nothing for another family
// or a short length.
std::optional<uint16_t> socketPort(const sockaddr* address, socklen_t length);

// The local and the remote address of a connected socket, "local->remote".
std::string connectionText(int fd);

}  // namespace loadgen
