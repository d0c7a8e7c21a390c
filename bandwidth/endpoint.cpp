// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace loadgen {

// Builds the socket addresses that bind and connect take, either from numeric text or as the
// wildcard of one family. Both builders write through a family-specific view of the zeroed storage
// and set length to that family's structure, so fields they leave alone, such as the IPv6 scope,
// stay 0. No name is ever looked up.
std::optional<Endpoint> numericEndpoint(std::string_view ip, uint16_t port) {
    const std::string text(ip);  // inet_pton reads up to a terminating zero
    Endpoint endpoint;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        endpoint.length = sizeof(sockaddr_in6);
        return endpoint;
    }
    // Clears the storage before it is reused under the IPv4 layout.
    endpoint = Endpoint{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        endpoint.length = sizeof(sockaddr_in);
        return endpoint;
    }
    return std::nullopt;
}

// With port 0, bind lets the kernel choose a free port.
Endpoint anyEndpoint(bool ipv6, uint16_t port) {
    Endpoint endpoint;
    if (ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        v6->sin6_port = htons(port);
        endpoint.length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        v4->sin_port = htons(port);
        endpoint.length = sizeof(sockaddr_in);
    }
    return endpoint;
}

}  // namespace loadgen
