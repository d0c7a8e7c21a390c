// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "bandwidth/address.h"
#include "bandwidth/net_error.h"
#include "bandwidth/receive_loop.h"
#include "bandwidth/socket_options.h"
#include "base/result.h"
#include "run/console.h"
#include "run/messages.h"
#include "run/processors.h"

namespace loadgen {

namespace {

struct Listener {
    Descriptor socket;    // non-blocking, listening
    std::string address;  // the bound address, for accept failures
    int64_t port = 0;     // the bound port: the system's choice for port 0
};

// Every peer holds a descriptor; let the system's real limit be the limit.
void raiseOpenFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// ":port", the address the listen failures name.
std::string listenAddressText(int64_t port) {
    std::string text = ":";
    text += std::to_string(port);
    return text;
}

Failure listenFailure(const std::string& listenAddress, std::string_view cause) {
    return {netErrorText("listen", listenAddress, cause)};
}

Descriptor makeListeningSocket(bool& ipv6) {
    ipv6 = true;
    Descriptor fd(socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.valid() || (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT)) {
        int off = 0;
        if (fd.valid()) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        return fd;
    }
    ipv6 = false;
    return Descriptor(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

bool retrySilently(int error) {
    return error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK;
}

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// A descriptor held back for the open-files limit: given up for a moment, it
// lets the accept loop take a connection it cannot serve off the queue and
// close it, instead of finding the same connection waiting on every poll.
// Any descriptor will do; an eventfd needs no file system.
Descriptor takeReserve() { return Descriptor(eventfd(0, EFD_CLOEXEC)); }

// Without a reserve the loop stops accepting and tries to take one again at
// this pace; the kernel keeps queueing connections meanwhile.
constexpr std::chrono::milliseconds reserveRetry{100};

// Takes the reserve again, at once where a descriptor is free, else at
// this pace until one is or `stop` is set.
void waitForReserve(Descriptor& reserve, const StopSignal& stop) {
    while (!stop.isSet()) {
        reserve = takeReserve();
        if (reserve.valid()) return;
        stop.waitUntil(Clock::now() + reserveRetry);
    }
}

void printAcceptFailure(const Listener& listener, std::string_view cause) {
    printMessage(failureLine(acceptErrorLabel, netErrorText("accept", listener.address, cause)));
}

// At the open-files limit a failed accept stands for one connection that
// cannot be served: it is taken off the queue with the reserve's slot and
// closed, one line is printed for it, and the loop waits as usual.
void refuseAtLimit(const Listener& listener, int error, Descriptor& reserve, const StopSignal& stop) {
    reserve = Descriptor();
    Descriptor refused(accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A connection that went away meanwhile was refused by nobody.
    if (refused.valid() || !retrySilently(errno)) printAcceptFailure(listener, callFailure("accept", error));
    refused = Descriptor();
    waitForReserve(reserve, stop);
}

// The receive loops and which one takes the next connection.
struct Receivers {
    std::vector<ReceiveLoop> loops;
    size_t next = 0;
};

void acceptOne(const Listener& listener, Receivers& receivers, Descriptor& reserve, const StopSignal& stop) {
    Descriptor connection(accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) {
        int error = errno;
        if (retrySilently(error) || stop.isSet()) return;
        if (outOfDescriptors(error)) return refuseAtLimit(listener, error, reserve, stop);
        return printAcceptFailure(listener, callFailure("accept", error));
    }
    applyConnectionOptions(connection.get());
    const ReceiveLoop& loop = receivers.loops[receivers.next];
    receivers.next = (receivers.next + 1) % receivers.loops.size();
    // The loop closes it from now on, or it is closed when it cannot join
    // (the watch limit of fs.epoll.max_user_watches, or no memory).
    if (int error = handToLoop(loop, std::move(connection)); error != 0) {
        printAcceptFailure(listener, callFailure("epoll_ctl", error));
    }
}

// Listens on `port` of every local address. A failure is the text of the
// Listen error line.
Result<Listener> listenTcp(int64_t port) {
    const std::string listenAddress = listenAddressText(port);
    if (port < 0 || port > 65535) {
        return Failure{netErrorText("listen", "", addressFailure(std::to_string(port), "invalid port"))};
    }
    bool ipv6 = false;
    Descriptor fd = makeListeningSocket(ipv6);
    if (!fd.valid()) return listenFailure(listenAddress, callFailure("socket", errno));
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    const Endpoint every = anyEndpoint(ipv6, static_cast<uint16_t>(port));
    if (bind(fd.get(), every.get(), every.length) != 0) {
        return listenFailure(listenAddress, callFailure("bind", errno));
    }
    if (listen(fd.get(), SOMAXCONN) != 0) return listenFailure(listenAddress, callFailure("listen", errno));

    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        return Listener{std::move(fd), listenAddress, port};
    }
    const auto* boundAddress = reinterpret_cast<const sockaddr*>(&bound);
    return Listener{std::move(fd), socketAddressText(boundAddress, boundLength),
                    socketPort(boundAddress, boundLength).value_or(port)};
}

}  // namespace

bool startServer(int64_t port, StopSignal& stop) {
    raiseOpenFilesLimit();
    Result<Listener> listening = listenTcp(port);
    if (!listening.ok()) {
        printMessage(failureLine(listenErrorLabel, listening.error()));
        return false;
    }
    const Listener& listener = listening.value();
    int loopError = 0;
    Receivers receivers{startReceiveLoops(usableProcessors(), loopError)};
    if (receivers.loops.empty()) {
        printMessage(failureLine(
            listenErrorLabel, listenFailure(listenAddressText(port), callFailure("start receiver", loopError)).text));
        return false;
    }
    // Without a descriptor for the reserve there is none for a peer either:
    // each would wait in the queue for the whole run, neither served nor
    // refused. Refused now, they are all refused at once.
    Descriptor reserve = takeReserve();
    if (!reserve.valid()) {
        printMessage(failureLine(
            listenErrorLabel, listenFailure(listenAddressText(port), callFailure("reserve descriptor", errno)).text));
        return false;
    }
    // Port 0 names the port the system chose: a client needs it.
    printMessage(serverStartedLine(listenAddressText(listener.port)));

    // One line for each spell of failing polls, not one for each poll.
    bool pollFailing = false;
    while (!stop.isSet()) {
        int ready = waitReady(listener.socket.get(), POLLIN, stop);
        if (ready < 0 && !std::exchange(pollFailing, true)) printAcceptFailure(listener, callFailure("poll", errno));
        if (ready >= 0) pollFailing = false;
        if (ready > 0 && !stop.isSet()) acceptOne(listener, receivers, reserve, stop);
    }
    return true;
}

}  // namespace loadgen
