// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace loadgen {

// Addresses as the program takes and shows them: -addr's host and port,
// service names, socket addresses of either family and their texts. What
// cannot be used fails with addressFailure's cause (net_error.h).

struct HostPort {
    std::string host;  // brackets removed; empty means the local machine
    std::string port;  // a number or a service name, as written
};

// Splits "host:port" at its last colon; an IPv6 host stands in brackets.
// A failure is the cause, "address <text>: <why>".
Result<HostPort> splitHostPort(std::string_view text);

// A TCP port's number, 0 to 65535: the one range check of every port,
// -port's and -addr's alike. Nothing beyond it.
std::optional<uint16_t> portNumber(int64_t value);

// A decimal number from 0 to 65535, or a TCP service name known to the
// system. An empty port is 0.
Result<uint16_t> resolvePort(std::string_view port);

// A socket address of either family, as bind and connect take it.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
    int family() const { return address.ss_family; }
};

// A numeric IPv4 or IPv6 address ("127.0.0.1", "::1") and a port; nothing
// when the text is neither. The one rule for a numeric host: the lookup
// asks no resolver for one. Any other text, a zoned IPv6 address among
// them, is the resolver's to read.
std::optional<Endpoint> numericEndpoint(std::string_view ip, uint16_t port);

// Every local address of one family and a port, for a listener.
Endpoint anyEndpoint(bool ipv6, uint16_t port);

// Numeric "host:port", IPv6 in brackets with its zone; an IPv4-mapped IPv6
// address shows as plain IPv4.
std::string socketAddressText(const sockaddr* address, socklen_t length);

// The port of an IPv4 or IPv6 socket address; nothing for another family
// or a short length.
std::optional<uint16_t> socketPort(const sockaddr* address, socklen_t length);

// True for an address of this machine's loopback: IPv4's 127.0.0.0/8,
// IPv6's ::1, and 127.0.0.0/8 mapped into IPv6.
bool isLoopback(const sockaddr* address, socklen_t length);

// The local and the remote address of a connected socket, "local->remote".
std::string connectionText(int fd);

}  // namespace loadgen
