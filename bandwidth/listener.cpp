// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "bandwidth/address.h"
#include "bandwidth/net_error.h"
#include "bandwidth/socket_options.h"

namespace loadgen {

namespace {

Descriptor makeSocket(bool ipv6) {
    Descriptor fd(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int on = 1;
    int off = 0;
    if (fd.valid() && ipv6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // So that the port can be bound again at once after an earlier run.
    if (fd.valid()) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd;
}

Failure listenFailure(int64_t port, std::string_view cause) { return {listenFailureText(port, cause)}; }

}  // namespace

std::string listenAddressText(int64_t port) {
    // Appended rather than added to ":": g++ 12 warns of an overlap that
    // the operator+ of a literal and a string cannot have (-Wrestrict).
    std::string text = ":";
    text += std::to_string(port);
    return text;
}

std::string listenFailureText(int64_t port, std::string_view cause) {
    return netErrorText("listen", listenAddressText(port), cause);
}

Result<PortClaim> claimPort(int64_t port) {
    if (!portNumber(port)) {
        return Failure{netErrorText("listen", "", addressFailure(std::to_string(port), "invalid port"))};
    }
    PortClaim claim;
    claim.socket = makeSocket(true);
    if (!claim.socket.valid() && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        claim.ipv6 = false;
        claim.socket = makeSocket(false);
    }
    if (!claim.socket.valid()) return listenFailure(port, callFailure("socket", errno));
    const Endpoint every = anyEndpoint(claim.ipv6, static_cast<uint16_t>(port));
    if (bind(claim.socket.get(), every.get(), every.length) != 0)
        return listenFailure(port, callFailure("bind", errno));

    claim.port = port;
    claim.address = listenAddressText(port);
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(claim.socket.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
        const auto* boundAddress = reinterpret_cast<const sockaddr*>(&bound);
        claim.address = socketAddressText(boundAddress, boundLength);
        claim.port = socketPort(boundAddress, boundLength).value_or(port);
    }
    return claim;
}

Result<Descriptor> bindToClaim(const PortClaim& claim) {
    Descriptor fd = makeSocket(claim.ipv6);
    if (!fd.valid()) return Failure{callFailure("socket", errno)};
    // Without it (before Linux 3.9) the first listener is the only one.
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // Set once here: Linux copies a listener's options to every connection
    // it accepts, which under churn saves five calls a connection.
    applyConnectionOptions(fd.get());
    const Endpoint every = anyEndpoint(claim.ipv6, static_cast<uint16_t>(claim.port));
    if (bind(fd.get(), every.get(), every.length) != 0) return Failure{callFailure("bind", errno)};
    return fd;
}

Result<void> startListening(int bound) {
    if (listen(bound, SOMAXCONN) != 0) return failedCall("listen", errno);
    return {};
}

}  // namespace loadgen
