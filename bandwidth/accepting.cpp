// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/accepting.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "bandwidth/address.h"
#include "bandwidth/net_error.h"
#include "bandwidth/port_steering.h"
#include "run/console.h"
#include "run/messages.h"

namespace loadgen {

namespace {

Descriptor takeReserve() { return Descriptor(eventfd(0, EFD_CLOEXEC)); }

bool retrySilently(int error) { return error == EINTR || error == ECONNABORTED; }

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

bool nonePending(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Whether `listener`'s queue holds spreadQueueLevel peers, or half its
// limit where net.core.somaxconn makes that the lower. Linux gives a
// listener's queue and its limit as tcpi_unacked and tcpi_sacked, without
// taking the listener's lock.
bool queueAtLevel(int listener) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    return info.tcpi_unacked >= std::min(spreadQueueLevel, info.tcpi_sacked / 2);
}

bool listening(int listener) {
    int accepts = 0;
    socklen_t length = sizeof accepts;
    return getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, &accepts, &length) == 0 && accepts != 0;
}

// The next peer of `listener`'s queue; on failure, errno says why.
Peer acceptPeer(int listener) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    Peer peer{
        Descriptor(accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK))};
    if (peer.connection.valid()) peer.fromLoopback = isLoopback(reinterpret_cast<const sockaddr*>(&address), length);
    return peer;
}

void add(Batch& batch, Peer peer) { batch.peers[batch.count++] = std::move(peer); }

bool full(const Batch& batch) { return batch.count == steeredAcceptsPerWakeUp; }

bool watch(Acceptor& acceptor) {
    epoll_event watched{};
    watched.events = EPOLLIN;
    watched.data.u64 = acceptor.listenerEntry;
    acceptor.watching = epoll_ctl(acceptor.events, EPOLL_CTL_ADD, acceptor.listener, &watched) == 0;
    return acceptor.watching;
}

void unwatch(Acceptor& acceptor) {
    if (!acceptor.watching) return;
    epoll_ctl(acceptor.events, EPOLL_CTL_DEL, acceptor.listener, nullptr);
    acceptor.watching = false;
}

// A loop that lacks its reserve leaves its listener to the loops that
// hold theirs, and the news wakes them to take from it. The port spreads
// too, so that new peers go to loops that can take them.
void orphan(Acceptor& acceptor) {
    ReceiverShared& shared = *acceptor.shared;
    if (shared.orphaned[acceptor.slot].exchange(acceptor.listener) >= 0) return;
    shared.orphans.fetch_add(1);
    const uint64_t one = 1;
    if (write(shared.news.get(), &one, sizeof one) < 0) {
        // Only a counter that 2^64 - 1 writes filled refuses.
    }
    spreadPort(shared);
}

void adopt(Acceptor& acceptor) {
    if (acceptor.shared->orphaned[acceptor.slot].exchange(-1) >= 0) acceptor.shared->orphans.fetch_sub(1);
}

// The loop accepts no more: at the stop, or once its listener retired.
void letGo(Acceptor& acceptor) {
    unwatch(acceptor);
    adopt(acceptor);
    epoll_ctl(acceptor.events, EPOLL_CTL_DEL, acceptor.shared->news.get(), nullptr);
    acceptor.reserve = Descriptor();
    acceptor.shared.reset();
}

// A listener that can no longer listen before the stop: its loop takes it
// out of the port's group, stops accepting and goes on serving the peers
// it has. The port spreads, so that the kernel's hash deals every peer to
// the listeners left, whatever place in the group this one had. The line,
// which may find no memory, comes last, when the loop is whole.
void retire(Acceptor& acceptor, int error) {
    const std::shared_ptr<ReceiverShared> shared = acceptor.shared;
    letGo(acceptor);
    if (shared->stopped.load()) return;
    shutdown(acceptor.listener, SHUT_RD);
    spreadPort(*shared);
    printAcceptFailure(*shared, callFailure("accept", error));
}

// The error a listener's hang-up stands for: its pending one, else the
// EINVAL that an accept on a listener that stopped listening gets.
int hangUpError(int listener) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(listener, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == 0) error = EINVAL;
    return error;
}

// At the open-files limit a failed accept may stand for a peer that
// cannot be served (the kernel looks for a free descriptor before it
// looks at the queue). With the reserve's slot given up for a moment, one
// is taken off `listener`'s queue: kept for the loop where a second slot
// turns out to be free, else closed, with one line of the failed accept's
// `error`. False once nothing was taken. A loop left without its reserve
// orphans its listener. The reserve is back before any line is built: an
// allocation that fails there must find the loop whole.
bool takeAtLimit(Acceptor& acceptor, int listener, int error, Batch& batch) {
    acceptor.reserve = Descriptor();
    Peer taken = acceptPeer(listener);
    const int acceptError = errno;
    acceptor.reserve = takeReserve();
    const bool refused = taken.connection.valid() && !acceptor.reserve.valid();
    if (refused) {
        taken.connection = Descriptor();
        acceptor.reserve = takeReserve();
    }
    if (!acceptor.reserve.valid()) {
        unwatch(acceptor);
        orphan(acceptor);
    }
    if (taken.connection.valid()) {
        add(batch, std::move(taken));
        return true;
    }
    if (refused) {
        printAcceptFailure(*acceptor.shared, callFailure("accept", error));
        return true;
    }
    // Nothing was taken when the queue was empty or its peer went away, nor
    // when another thread took the slot first: the peer still waits.
    if (!nonePending(acceptError) && !retrySilently(acceptError) && !outOfDescriptors(acceptError)) {
        printAcceptFailure(*acceptor.shared, callFailure("accept", acceptError));
    }
    return false;
}

// Takes up to `limit` peers of `listener`'s queue, the loop's own or an
// orphan's, into `batch`. True when it took all `limit`: more may wait.
bool acceptFrom(Acceptor& acceptor, int listener, int limit, Batch& batch) {
    for (int taken = 0; taken < limit && !full(batch); ++taken) {
        Peer peer = acceptPeer(listener);
        if (peer.connection.valid()) {
            peer.queued = taken > 0 || acceptor.queueBusy;
            add(batch, std::move(peer));
            continue;
        }
        const int error = errno;
        if (nonePending(error)) return false;
        if (retrySilently(error)) continue;
        if (outOfDescriptors(error)) {
            if (acceptor.reserve.valid() && takeAtLimit(acceptor, listener, error, batch) && acceptor.reserve.valid())
                continue;
            return false;
        }
        // Shut down at the stop: the listener is no longer listening. An
        // orphan that no longer listens is its own loop's to retire.
        if (acceptor.shared->stopped.load()) return false;
        if (error == EINVAL) {
            if (listener == acceptor.listener) retire(acceptor, error);
            return false;
        }
        printAcceptFailure(*acceptor.shared, callFailure("accept", error));
        return false;
    }
    return true;
}

}  // namespace

Failure receiverFailure(int error) { return failedCall("start receiver", error); }

Acceptor::~Acceptor() {
    // A loop that ends while it still accepts leaves the port's group: the
    // kernel queues no more peers where nobody would take them.
    if (shared) shutdown(listener, SHUT_RD);
}

void printAcceptFailure(const ReceiverShared& shared, const std::string& cause) {
    if (shared.stopped.load()) return;
    printMessage(failureLine(acceptErrorLabel, netErrorText("accept", shared.address, cause)));
}

Result<void> prepareShared(ReceiverShared& shared, const PortClaim& claim) {
    shared.address = claim.address;
    shared.news = Descriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!shared.news.valid()) return receiverFailure(errno);
    return {};
}

Result<Descriptor> makeAcceptor(Acceptor& acceptor, const PortClaim& claim, int events, uint64_t listenerEntry,
                                uint64_t newsEntry) {
    acceptor.events = events;
    acceptor.listenerEntry = listenerEntry;
    acceptor.reserve = takeReserve();
    if (!acceptor.reserve.valid()) return receiverFailure(errno);
    epoll_event news{};
    news.events = EPOLLIN | EPOLLET;
    news.data.u64 = newsEntry;
    if (epoll_ctl(events, EPOLL_CTL_ADD, acceptor.shared->news.get(), &news) != 0) return receiverFailure(errno);
    Result<Descriptor> listener = bindToClaim(claim);
    if (!listener.ok()) return listener;
    if (Result<void> listened = startListening(listener->get()); !listened.ok()) return listened.failed();
    acceptor.listener = listener->get();
    if (!watch(acceptor)) return receiverFailure(errno);
    return listener;
}

void spreadIfBehind(ReceiverShared& shared) {
    if (queueAtLevel(shared.listeners.front().get())) spreadPort(shared);
}

void steerPort(ReceiverShared& shared) {
    if (!steerToFirst(shared.listeners.front().get()).ok()) shared.spread.store(1);
}

void spreadPort(ReceiverShared& shared) {
    if (shared.spread.load()) return;
    // Set on any listener in the group; one that left it would take the
    // program into a group of its own.
    for (const Descriptor& listener : shared.listeners) {
        if (!listening(listener.get())) continue;
        // A failed spread leaves the port steered; the next loop behind
        // tries again.
        if (!spreadEvenly(listener.get()).ok()) return;
        // Set on one that left the group meanwhile, it steered nothing.
        if (!listening(listener.get())) continue;
        shared.spread.store(1);
        return;
    }
}

void acceptSome(Acceptor& acceptor, uint32_t events, Batch& batch) {
    // A listener shut down at the stop reports a hang-up; before the stop,
    // a hang-up retires it with its line.
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
        if (acceptor.shared->stopped.load()) return letGo(acceptor);
        return retire(acceptor, hangUpError(acceptor.listener));
    }
    const bool steered = !acceptor.shared->spread.load();
    acceptor.queueBusy =
        acceptFrom(acceptor, acceptor.listener, steered ? steeredAcceptsPerWakeUp : acceptsPerWakeUp, batch);
    if (!acceptor.shared) return;
    if (acceptor.shared->stopped.load()) return letGo(acceptor);
    if (steered && (acceptor.queueBusy || acceptor.slot != 0)) spreadIfBehind(*acceptor.shared);
}

namespace {

bool paced(const Acceptor& acceptor) {
    if (!acceptor.shared) return false;
    return !acceptor.watching || (acceptor.reserve.valid() && acceptor.shared->orphans.load() > 0);
}

}  // namespace

int pacedWaitMs(const Acceptor& acceptor) {
    if (!paced(acceptor)) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(acceptor.nextPacedRound - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, retryMs));
}

void acceptPaced(Acceptor& acceptor, Batch& batch) {
    if (!paced(acceptor) || Clock::now() < acceptor.nextPacedRound) return;
    acceptor.nextPacedRound = Clock::now() + std::chrono::milliseconds(retryMs);
    ReceiverShared& shared = *acceptor.shared;
    if (shared.stopped.load()) return letGo(acceptor);
    if (!acceptor.watching) {
        acceptor.reserve = takeReserve();
        if (!acceptor.reserve.valid()) return;
        if (!watch(acceptor)) {
            const int error = errno;
            acceptor.reserve = Descriptor();
            return printAcceptFailure(shared, callFailure("epoll_ctl", error));
        }
        adopt(acceptor);
    }
    for (size_t i = 0; i < shared.orphaned.size() && acceptor.reserve.valid() && !full(batch); ++i) {
        const int listener = shared.orphaned[i].load();
        if (listener >= 0 && i != acceptor.slot) acceptFrom(acceptor, listener, steeredAcceptsPerWakeUp, batch);
    }
}

void stopAccepting(ReceiverShared& shared) {
    shared.stopped.store(true);
    for (const Descriptor& listener : shared.listeners) shutdown(listener.get(), SHUT_RD);
}

}  // namespace loadgen
