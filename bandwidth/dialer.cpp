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

namespace loadgen {

namespace {

// One family's endpoints, tried one at a time.
struct Racer {
    std::vector<const Endpoint*> endpoints;
    size_t next = 0;
    Descriptor pending;  // the connect in flight, if any
    const Endpoint* pendingEndpoint = nullptr;
    std::string firstError;

    bool exhausted() const { return !pending.valid() && next >= endpoints.size(); }
};

std::string endpointText(const Endpoint& endpoint) {
    return socketAddressText(reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length);
}

void recordFailure(Racer& racer, const Endpoint& endpoint, const std::string& cause) {
    if (racer.firstError.empty()) racer.firstError = netErrorText("dial", endpointText(endpoint), cause);
}

// Starts connects until one is in flight or has connected at once.
std::optional<Descriptor> advance(Racer& racer) {
    while (!racer.pending.valid() && racer.next < racer.endpoints.size()) {
        const Endpoint& endpoint = *racer.endpoints[racer.next++];
        Descriptor fd(socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            recordFailure(racer, endpoint, callFailure("socket", errno));
            continue;
        }
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0) {
            return fd;
        }
        if (errno != EINPROGRESS && errno != EINTR) {
            recordFailure(racer, endpoint, callFailure("connect", errno));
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
    recordFailure(racer, *racer.pendingEndpoint, callFailure("connect", error));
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

}  // namespace

Result<Descriptor> dialEndpoints(const std::vector<Endpoint>& endpoints, const StopSignal& stop) {
    if (endpoints.empty()) return Failure{netErrorText("dial", "", "no suitable address found")};
    Racer primary, fallback;
    for (const Endpoint& endpoint : endpoints) {
        bool sameFamily = endpoint.address.ss_family == endpoints.front().address.ss_family;
        (sameFamily ? primary : fallback).endpoints.push_back(&endpoint);
    }
    const Clock::time_point fallbackAt = Clock::now() + fallbackDelay;
    bool fallbackStarted = fallback.endpoints.empty();

    if (auto fd = advance(primary)) return connected(std::move(*fd));
    for (;;) {
        if (!fallbackStarted && (primary.exhausted() || Clock::now() >= fallbackAt)) {
            fallbackStarted = true;
            if (auto fd = advance(fallback)) return connected(std::move(*fd));
        }
        if (primary.exhausted() && (fallbackStarted && fallback.exhausted())) break;

        // At the stop, one last look without waiting: a connect that has
        // already completed is still used.
        const bool stopped = stop.isSet();

        // A family with no connect in flight has -1 there, which poll skips.
        const std::array<Racer*, 2> owners{&primary, &fallback};
        std::array<pollfd, 2> waits{};
        for (size_t i = 0; i < waits.size(); ++i) waits[i] = {owners[i]->pending.get(), POLLOUT, 0};
        const Clock::time_point until = fallbackStarted ? noDeadline : fallbackAt;
        // A poll that fails has waited its stop look in waitReady: nothing
        // is ready, and the race goes on until the stop.
        int ready = stopped ? poll(waits.data(), waits.size(), 0) : waitReady(std::span(waits), stop, until);
        for (size_t i = 0; ready > 0 && i < waits.size(); ++i) {
            if (waits[i].revents == 0) continue;
            if (auto fd = settle(*owners[i])) return connected(std::move(*fd));
        }
        if (stopped) {
            if (primary.exhausted() && (!fallbackStarted || fallback.exhausted())) break;
            return timedOut(primary, fallback);
        }
    }
    return Failure{primary.firstError.empty() ? fallback.firstError : primary.firstError};
}

Result<Descriptor> dialAddress(std::string_view addr, const StopSignal& stop) {
    Result<HostPort> split = splitHostPort(addr);
    if (!split.ok()) return Failure{netErrorText("dial", "", split.error())};
    Result<uint16_t> port = resolvePort(split->port);
    if (!port.ok()) return Failure{netErrorText("dial", "", port.error())};
    Result<std::vector<Endpoint>> endpoints = lookUpHost(split->host, port.value(), stop);
    if (!endpoints.ok()) return Failure{netErrorText("dial", "", endpoints.error())};
    return dialEndpoints(endpoints.value(), stop);
}

}  // namespace loadgen
