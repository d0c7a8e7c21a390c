#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace loadgen {

struct HostPort {
    std::string host;  // brackets removed; empty means the local machine
    std::string port;  // a number or a service name, as written
    std::string error;  // the cause when the text cannot be split
};

// Splits "host:port" at its last colon; an IPv6 host stands in brackets.
HostPort splitHostPort(std::string_view text);

struct PortNumber {
    uint16_t number = 0;
    std::string error;  // the cause when the port cannot be used
};

// A decimal number from 0 to 65535, or a TCP service name known to the
// system. An empty port is 0.
PortNumber resolvePort(std::string_view port);

}  // namespace loadgen
