// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace loadgen {

// A socket address of either family, as bind and connect take it.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
    int family() const { return address.ss_family; }
};

// A numeric IPv4 or IPv6 address ("127.0.0.1", "::1") and a port; nothing
// when the text is neither.
std::optional<Endpoint> numericEndpoint(std::string_view ip, uint16_t port);

// Every local address of one family and a port, for a listener.
Endpoint anyEndpoint(bool ipv6, uint16_t port);

}  // namespace loadgen
