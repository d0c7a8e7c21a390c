// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/receive_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <new>
#include <string_view>

#include "bandwidth/net_error.h"
#include "base/descriptor.h"
#include "run/console.h"
#include "run/messages.h"
#include "run/task.h"

namespace loadgen {

namespace {

constexpr int eventsPerWait = 256;

// Without its reserve a loop stops accepting and tries to take one again
// at this pace; the kernel keeps queueing connections meanwhile. A loop
// whose waits fail tries again at the same pace, so that it neither spins
// nor floods its line.
constexpr int retryMs = 100;

// Everything one loop owns; its task holds it for the rest of the process.
struct Loop {
    std::shared_ptr<ReceiverShared> shared;  // let go once the server stopped accepting
    int listener = -1;                       // the loop's own, which `shared` keeps open
    Descriptor events;                       // the loop's epoll set
    // A descriptor held back for the open-files limit: given up for a
    // moment, it lets the loop take a connection it cannot serve off the
    // queue and close it, instead of finding the same connection waiting
    // on every wake-up. Any descriptor will do; an eventfd needs no file
    // system.
    Descriptor reserve;
    std::unique_ptr<char[]> buffer;  // receiveBudgetBytes, the kernel's only
    bool watchingListener = false;
    bool waitsFailing = false;
};

Descriptor takeReserve() { return Descriptor(eventfd(0, EFD_CLOEXEC)); }

int listenerOf(const Loop& loop) { return loop.shared ? loop.listener : -1; }

void printAcceptFailure(const Loop& loop, std::string_view cause) {
    printMessage(failureLine(acceptErrorLabel, netErrorText("accept", loop.shared->address, cause)));
}

bool watchListener(Loop& loop) {
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = listenerOf(loop);
    loop.watchingListener = epoll_ctl(loop.events.get(), EPOLL_CTL_ADD, watch.data.fd, &watch) == 0;
    return loop.watchingListener;
}

void unwatchListener(Loop& loop) {
    if (!loop.watchingListener) return;
    epoll_ctl(loop.events.get(), EPOLL_CTL_DEL, listenerOf(loop), nullptr);
    loop.watchingListener = false;
}

// After the stop: the loop serves what it has and accepts no more.
void letListenerGo(Loop& loop) {
    unwatchListener(loop);
    loop.reserve = Descriptor();
    loop.shared.reset();
}

// A loop that stopped accepting for want of its reserve starts again once
// it has one, or lets go at the stop.
void resumeAccepting(Loop& loop) {
    if (loop.shared->stopped.load()) return letListenerGo(loop);
    loop.reserve = takeReserve();
    if (!loop.reserve.valid()) return;
    if (!watchListener(loop)) {
        printAcceptFailure(loop, callFailure("epoll_ctl", errno));
        loop.reserve = Descriptor();
    }
}

bool retrySilently(int error) { return error == EINTR || error == ECONNABORTED; }

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// At the open-files limit a failed accept may stand for a connection that
// cannot be served (the kernel looks for a free descriptor before it looks
// at the queue): it is taken off the queue with the reserve's slot and
// closed, and one line is printed for it. Without the reserve back the
// loop stops accepting until it has one.
void refuseAtLimit(Loop& loop, int error) {
    loop.reserve = Descriptor();
    Descriptor refused(accept4(listenerOf(loop), nullptr, nullptr, SOCK_CLOEXEC));
    // Nothing was refused when the queue was empty or its peer went away,
    // nor when another thread took the slot first: the peer still waits.
    const bool nothingRefused = !refused.valid() && (errno == EAGAIN || errno == EWOULDBLOCK || retrySilently(errno) ||
                                                     outOfDescriptors(errno));
    if (!nothingRefused) printAcceptFailure(loop, callFailure("accept", error));
    refused = Descriptor();
    loop.reserve = takeReserve();
    if (!loop.reserve.valid()) unwatchListener(loop);
}

void serveConnection(Loop& loop, Descriptor connection) {
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLRDHUP;
    watch.data.fd = connection.get();
    // Closed here when it cannot join: the watch limit of
    // fs.epoll.max_user_watches, or no memory.
    if (epoll_ctl(loop.events.get(), EPOLL_CTL_ADD, connection.get(), &watch) != 0) {
        return printAcceptFailure(loop, callFailure("epoll_ctl", errno));
    }
    connection.release();  // the loop's from now on
}

void acceptSome(Loop& loop, uint32_t events) {
    // A listener shut down at the stop reports a hang-up.
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) return letListenerGo(loop);
    for (int taken = 0; taken < acceptsPerWakeUp; ++taken) {
        Descriptor connection(accept4(listenerOf(loop), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection.valid()) {
            serveConnection(loop, std::move(connection));
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return;  // none left
        if (retrySilently(error)) continue;
        // Shut down at the stop: the listener is no longer listening.
        if (loop.shared->stopped.load() || error == EINVAL) return letListenerGo(loop);
        if (outOfDescriptors(error)) return refuseAtLimit(loop, error);
        return printAcceptFailure(loop, callFailure("accept", error));
    }
}

void pause(int milliseconds) {
    timespec wait{0, long{milliseconds} * 1'000'000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// One line for a spell of failed waits, whichever loops fail in it.
void waitFailed(Loop& loop, int error) {
    if (!loop.waitsFailing && loop.shared) {
        loop.waitsFailing = true;
        if (loop.shared->failingWaits.fetch_add(1) == 0 && !loop.shared->stopped.load()) {
            printAcceptFailure(loop, callFailure("epoll_wait", error));
        }
    }
    pause(retryMs);
}

void waitSucceeded(Loop& loop) {
    if (!loop.waitsFailing) return;
    loop.waitsFailing = false;
    if (loop.shared) loop.shared->failingWaits.fetch_sub(1);
}

void runLoop(Loop& loop) {
    epoll_event ready[eventsPerWait];
    for (;;) {
        const bool waitingForReserve = loop.shared && !loop.watchingListener;
        int count = epoll_wait(loop.events.get(), ready, eventsPerWait, waitingForReserve ? retryMs : -1);
        if (count < 0) {
            if (errno != EINTR) waitFailed(loop, errno);
            continue;
        }
        waitSucceeded(loop);
        if (waitingForReserve) resumeAccepting(loop);
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == listenerOf(loop)) {
                acceptSome(loop, ready[i].events);
                continue;
            }
            if (connectionHandler(fd, loop.buffer.get())) continue;
            // Closed, the descriptor also leaves the set.
            Descriptor ended(fd);
        }
    }
}

Failure receiverFailure(int error) { return {callFailure("start receiver", error)}; }

// Readies `loop` with its set, its reserve, its buffer and its listener,
// watched; the listener is returned for the shared state to keep. The
// buffer comes before the listener: a loop that cannot have it never
// listens, so no peer is queued where no loop serves it.
Result<Descriptor> makeLoop(Loop& loop, const PortClaim& claim) {
    loop.events = Descriptor(epoll_create1(EPOLL_CLOEXEC));
    if (!loop.events.valid()) return receiverFailure(errno);
    loop.reserve = takeReserve();
    if (!loop.reserve.valid()) return receiverFailure(errno);
    loop.buffer.reset(new (std::nothrow) char[receiveBudgetBytes]);
    if (!loop.buffer) return receiverFailure(ENOMEM);
    Result<Descriptor> listener = listenOnClaim(claim);
    if (!listener.ok()) return listener;
    loop.listener = listener->get();
    if (!watchListener(loop)) return receiverFailure(errno);
    return listener;
}

}  // namespace

bool connectionHandler(int connection, char* buffer) {
    // Level-triggered: a stream with more waiting is reported again on the
    // next round, after the others had theirs.
    for (;;) {
        ssize_t received = recv(connection, buffer, receiveBudgetBytes, MSG_TRUNC | MSG_DONTWAIT);
        if (received > 0) return true;
        if (received == 0) return false;  // the peer closed its end
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void stopAccepting(ReceiverShared& shared) {
    shared.stopped.store(true);
    for (const Descriptor& listener : shared.listeners) shutdown(listener.get(), SHUT_RD);
}

Result<int64_t> startReceiveLoops(int64_t count, const PortClaim& claim,
                                  const std::shared_ptr<ReceiverShared>& shared) {
    int64_t started = 0;
    std::string lastFailure;
    for (int64_t i = 0; i < count; ++i) {
        // Shared only so that the task's copyable body can hold it.
        auto loop = std::make_shared<Loop>();
        loop->shared = shared;
        Result<Descriptor> listener = makeLoop(*loop, claim);
        if (!listener.ok()) {
            lastFailure = listener.error();
            continue;
        }
        shared->listeners.push_back(std::move(listener.value()));
        if (int error = startTask([loop] { runLoop(*loop); }); error != 0) {
            // Closed, so that no peer waits where no loop would serve it;
            // one queued in this moment is reset.
            shared->listeners.pop_back();
            lastFailure = receiverFailure(error).text;
            continue;
        }
        ++started;
    }
    if (started == 0) return Failure{lastFailure};
    return started;
}

}  // namespace loadgen
