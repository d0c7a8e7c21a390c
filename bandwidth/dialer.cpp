// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/dialer.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bandwidth/address.h"
#include "bandwidth/lookup.h"
#include "bandwidth/net_error.h"
#include "bandwidth/socket_options.h"
#include "base/system_error.h"
#include "run/wait_ready.h"

namespace loadgen {

namespace {

// One family's endpoints, tried one at a time.
struct Racer {
    std::vector<const Endpoint*> endpoints;
    size_t next = 0;
    Descriptor pending;  // the connect in flight, if any
    const Endpoint* pendingEndpoint = nullptr;
    Result<void> firstOfItsOwn;  // the first of its connects that failed, if one did

    bool exhausted() const { return !pending.valid() && next >= endpoints.size(); }
};

std::string endpointText(const Endpoint& endpoint) { return socketAddressText(endpoint.get(), endpoint.length); }

// The dial's failure at `address`: the cause's text in the dial's line,
// and its error number kept for a caller that decides by it.
Failure dialFailure(std::string_view address, const Failure& cause) {
    return Failure{netErrorText("dial", address, cause.text), cause.error};
}

void recordFailure(Racer& racer, const Endpoint& endpoint, const Failure& cause) {
    if (racer.firstOfItsOwn.ok()) racer.firstOfItsOwn = dialFailure(endpointText(endpoint), cause);
}

// Starts connects until one is in flight or has connected at once.
std::optional<Descriptor> advance(Racer& racer) {
    while (!racer.pending.valid() && racer.next < racer.endpoints.size()) {
        const Endpoint& endpoint = *racer.endpoints[racer.next++];
        Descriptor fd(socket(endpoint.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            recordFailure(racer, endpoint, failedCall("socket", errno));
            continue;
        }
        if (connect(fd.get(), endpoint.get(), endpoint.length) == 0) return fd;
        if (errno != EINPROGRESS && errno != EINTR) {
            recordFailure(racer, endpoint, failedCall("connect", errno));
            continue;
        }
        racer.pending = std::move(fd);
        racer.pendingEndpoint = &endpoint;
    }
    return std::nullopt;
}

// Called when the pending connect of `racer` has finished one way or the other.
std::optional<Descriptor> settle(Racer& racer) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(racer.pending.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) return std::move(racer.pending);
    recordFailure(racer, *racer.pendingEndpoint, failedCall("connect", error));
    racer.pending = Descriptor();
    return advance(racer);
}

Result<Descriptor> connected(Descriptor fd) {
    applyConnectionOptions(fd.get());
    return fd;
}

// The stop came while connects were in flight: the run's deadline has
// passed, so the dial has timed out. It names the first family's connect
// in flight, else the other's.
Failure timedOut(const Racer& primary, const Racer& fallback) {
    const Racer& named = primary.pending.valid() ? primary : fallback;
    std::string address = named.pendingEndpoint ? endpointText(*named.pendingEndpoint) : "";
    return Failure{netErrorText("dial", address, "i/o timeout")};
}

// The two families' race: the first address's family tried first, one
// endpoint at a time; the other's started once fallbackDelay has passed or
// the first has nothing left to try, whichever comes first.
struct Race {
    Racer primary, fallback;
    Clock::time_point fallbackAt;
    bool fallbackStarted;

    explicit Race(const std::vector<Endpoint>& endpoints) : fallbackAt(Clock::now() + fallbackDelay) {
        for (const Endpoint& endpoint : endpoints) {
            (endpoint.family() == endpoints.front().family() ? primary : fallback).endpoints.push_back(&endpoint);
        }
        fallbackStarted = fallback.endpoints.empty();
    }

    // Every endpoint of both families tried, and none connected.
    bool done() const { return primary.exhausted() && fallbackStarted && fallback.exhausted(); }
    bool inFlight() const { return primary.pending.valid() || fallback.pending.valid(); }
    // When the waits must end at the latest: the fallback's start.
    Clock::time_point nextStart() const { return fallbackStarted ? noDeadline : fallbackAt; }

    // Starts the fallback once it is due; a connection made at once.
    std::optional<Descriptor> startFallbackWhenDue() {
        if (fallbackStarted || (!primary.exhausted() && Clock::now() < fallbackAt)) return std::nullopt;
        fallbackStarted = true;
        return advance(fallback);
    }

    // The connects in flight to wait on; a family with none has -1 there,
    // which poll skips.
    std::array<pollfd, 2> waits() const {
        return {{{primary.pending.get(), POLLOUT, 0}, {fallback.pending.get(), POLLOUT, 0}}};
    }

    // Settles the connects that `waits` found finished; a connection made.
    std::optional<Descriptor> settleFinished(const std::array<pollfd, 2>& finished) {
        const std::array<Racer*, 2> racers{&primary, &fallback};
        for (size_t i = 0; i < finished.size(); ++i) {
            if (finished[i].revents == 0) continue;
            if (auto fd = settle(*racers[i])) return fd;
        }
        return std::nullopt;
    }

    Failure firstFailure() const {
        return primary.firstOfItsOwn.ok() ? fallback.firstOfItsOwn.failed() : primary.firstOfItsOwn.failed();
    }
};

}  // namespace

Result<Descriptor> dialEndpoints(const std::vector<Endpoint>& endpoints, const StopSignal& stop) {
    if (endpoints.empty()) return Failure{netErrorText("dial", "", "no suitable address found")};
    Race race(endpoints);
    if (auto fd = advance(race.primary)) return connected(std::move(*fd));
    for (;;) {
        if (auto fd = race.startFallbackWhenDue()) return connected(std::move(*fd));
        if (race.done()) return race.firstFailure();
        // At the stop, one last look: a connect that has already completed
        // is still used. A poll that fails has waited its stop look in
        // waitReady, and the race goes on.
        const bool stopped = stop.isSet();
        std::array<pollfd, 2> waits = race.waits();
        const WaitEnd end = waitReady(waits, stop, race.nextStart(), AtStop::lookOnce);
        if (end == WaitEnd::ready) {
            if (auto fd = race.settleFinished(waits)) return connected(std::move(*fd));
        }
        if (stopped || end == WaitEnd::stopped) {
            return race.inFlight() ? timedOut(race.primary, race.fallback) : race.firstFailure();
        }
    }
}

Result<Descriptor> dialAddress(std::string_view addr, const StopSignal& stop) {
    Result<HostPort> split = splitHostPort(addr);
    if (!split.ok()) return dialFailure("", split.failed());
    Result<uint16_t> port = resolvePort(split->port);
    if (!port.ok()) return dialFailure("", port.failed());
    Result<std::vector<Endpoint>> endpoints = lookUpHost(split->host, port.value(), stop);
    if (!endpoints.ok()) return dialFailure("", endpoints.failed());
    return dialEndpoints(endpoints.value(), stop);
}

}  // namespace loadgen
