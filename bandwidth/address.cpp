// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstddef>

#include "bandwidth/net_error.h"

namespace loadgen {

namespace {

// Turns the text of an address into values that bind and connect can take, and socket addresses
// back into text. For dialing, splitHostPort cuts the text first and resolvePort then takes the
// port half; what they refuse comes back as a Failure built by addressFailure. The Endpoint
// builders set family, port and length together, and socketPort tests that same pair of family and
// length before it reads a port. Ports are in host byte order except inside the socket structures.
constexpr std::string_view noServicesKnown = "no service names known here (/etc/services is missing or empty)";

// Whether the system's list of services holds any entry at all. Only the
// client looks names up, once, so the list's shared cursor is its own.
bool anyServiceListed() {
    // Rewinds to the first entry, so that the single read below tells an empty list from a filled
    // one.
    setservent(0);
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    bool any = getservent_r(&entry, buffer, sizeof buffer, &found) == 0 && found;
    endservent();
    return any;
}

Failure splitFailure(std::string_view text, std::string_view why) { return {addressFailure(text, why)}; }

// True for an empty text too, which is how an empty port takes resolvePort's number branch and
// comes out as 0. A sign is no digit, so "+80" is looked up as a service name.
bool allDigits(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view text) {
    constexpr std::string_view missingPort = "missing port in address";
    constexpr std::string_view tooManyColons = "too many colons in address";
    size_t lastColon = text.rfind(':');
    if (lastColon == std::string_view::npos) return splitFailure(text, missingPort);

    std::string_view host;
    size_t noOpenBracketFrom = 0, noCloseBracketFrom = 0;
    // A colon was found, so text has at least one character here.
    if (text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return splitFailure(text, "missing ']' in address");
        if (close + 1 == text.size()) return splitFailure(text, missingPort);
        // The port's colon must directly follow the bracket. In "[::1]:80" close is 4 and
        // lastColon 5, which gives host "::1". "[::1]:80:90" has its last colon at 8 and another
        // at 5: too many colons. "[::1]x:80" has 'x' at 5: missing port.
        if (close + 1 != lastColon) {
            return splitFailure(text, text[close + 1] == ':' ? tooManyColons : missingPort);
        }
        host = text.substr(1, close - 1);
        noOpenBracketFrom = 1;
        noCloseBracketFrom = close + 1;
    } else {
        host = text.substr(0, lastColon);
        // Without brackets "::1:80" could be read in more than one way, so a host with a colon is
        // refused.
        if (host.find(':') != std::string_view::npos) return splitFailure(text, tooManyColons);
    }
    // Both searches run to the end of text and so cover the port as well; the offsets skip just
    // the enclosing pair.
    if (text.find('[', noOpenBracketFrom) != std::string_view::npos) {
        return splitFailure(text, "unexpected '[' in address");
    }
    if (text.find(']', noCloseBracketFrom) != std::string_view::npos) {
        return splitFailure(text, "unexpected ']' in address");
    }
    return HostPort{std::string(host), std::string(text.substr(lastColon + 1))};
}

std::optional<uint16_t> portNumber(int64_t value) {
    if (value < 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

Result<uint16_t> resolvePort(std::string_view port) {
    if (port.empty()) return uint16_t{0};
    if (allDigits(port)) {
        int64_t value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (std::optional<uint16_t> number = error == std::errc() ? portNumber(value) : std::nullopt) return *number;
        return Failure{addressFailure(port, "invalid port")};
    }
    std::string name(port);
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    if (name.find('\0') == std::string::npos &&
        getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 && found) {
        return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
    }
    // Without the system's list of services no name can be known (a
    // minimal image ships none): say so rather than blame the name.
    if (!anyServiceListed()) return Failure{addressFailure(port, noServicesKnown)};
    return Failure{addressFailure(port, "invalid port")};
}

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
    // Starts again from zeros, so that nothing of the IPv6 layout, which overlaps the IPv4 one, is
    // left behind.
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

// The length is tested before the cast, so a port is read only from a structure that is wholly
// there.
std::optional<uint16_t> socketPort(const sockaddr* address, socklen_t length) {
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    }
    return std::nullopt;
}

bool isLoopback(const sockaddr* address, socklen_t length) {
    constexpr uint8_t loopbackNet = 127;  // the first byte of 127.0.0.0/8
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return reinterpret_cast<const uint8_t*>(&v4->sin_addr)[0] == loopbackNet;
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == loopbackNet);
    }
    return false;
}

std::string socketAddressText(const sockaddr* address, socklen_t length) {
    char host[INET6_ADDRSTRLEN] = "";
    // The 0 is never printed: the branches below repeat socketPort's conditions, and an address
    // that meets neither becomes "?".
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
    // Each length goes in as the room available and comes back as the address's size, which
    // socketAddressText tests. The two sides fail separately, so one may be "?" beside a full
    // address.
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
