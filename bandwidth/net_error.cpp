// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/net_error.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include "cli/quote.h"
#include "run/system_error.h"

namespace loadgen {

std::string netErrorText(std::string_view op, std::string_view address, std::string_view cause) {
    std::string text(op);
    text.append(" tcp");
    if (!address.empty()) text.append(" ").append(address);
    text.append(": ").append(cause);
    return text;
}

std::string addressFailure(std::string_view text, std::string_view why) {
    return "address " + escapeControls(text) + ": " + std::string(why);
}

std::optional<uint16_t> socketPort(const sockaddr* address, socklen_t length) {
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    }
    return std::nullopt;
}

std::string socketAddressText(const sockaddr* address, socklen_t length) {
    char host[INET6_ADDRSTRLEN] = "";
    const unsigned port = socketPort(address, length).value_or(0);
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], host, sizeof host);
            return std::string(host) + ":" + std::to_string(port);
        }
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        std::string text = "[";
        text.append(host);
        // A scoped address (link-local: fe80::1%eth0) means nothing
        // without its zone. The interface's name where the system still
        // knows it, else its index, which the address took as well.
        if (v6->sin6_scope_id != 0) {
            char zone[IF_NAMESIZE] = "";
            text.append("%").append(if_indextoname(v6->sin6_scope_id, zone) ? zone : std::to_string(v6->sin6_scope_id));
        }
        text.append("]:").append(std::to_string(port));
        return text;
    }
    return "?";
}

std::string connectionText(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    std::string localText = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0
                                ? socketAddressText(reinterpret_cast<sockaddr*>(&local), localLength)
                                : "?";
    std::string remoteText = getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) == 0
                                 ? socketAddressText(reinterpret_cast<sockaddr*>(&remote), remoteLength)
                                 : "?";
    return localText + "->" + remoteText;
}

}  // namespace loadgen
