// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/receive_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "bandwidth/net_error.h"
#include "base/descriptor.h"
#include "run/console.h"
#include "run/messages.h"
#include "run/task.h"

namespace loadgen {

namespace {

constexpr int eventsPerWait = 256;

// A peer that sent more than one read's budget streams: the port spreads
// at once, so that the streams that follow it go to every loop.
constexpr uint64_t streamBytes = receiveBudgetBytes;

// Everything one loop owns; its task holds it for the rest of the process.
struct Loop {
    Descriptor events;  // the loop's epoll set
    Acceptor acceptor;
    std::unique_ptr<char[]> buffer;  // receiveBufferBytes, the kernel's only
    // The connections the loop serves, each in the slot its epoll entry
    // names; closed by the loop when they end, or with it. An ended one's
    // slot is taken again first, so the table holds as many as the loop
    // ever served at once, and a free slot's number always has room.
    std::vector<Descriptor> connections;
    std::vector<uint32_t> freeSlots;
    // A slot's bytes so far, counted until the port has spread.
    std::vector<uint64_t> receivedBytes;
    bool waitsFailing = false;
};

// An epoll entry: the descriptor and the slot of `connections` it is in,
// listenerSlot for the loop's listener, or newsSlot for the shared news.
constexpr uint32_t listenerSlot = UINT32_MAX;
constexpr uint32_t newsSlot = UINT32_MAX - 1;
uint64_t entryOf(int fd, uint32_t slot) { return (uint64_t{slot} << 32) | static_cast<uint32_t>(fd); }
int descriptorOf(uint64_t entry) { return static_cast<int>(static_cast<uint32_t>(entry)); }
uint32_t slotOf(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }

// A stream from this machine's loopback wakes its loop once
// loopbackWakeBytes wait, or it ended, rather than for every segment:
// there the sender's processor does the waking, and the wake-up of an idle
// processor cost the sender more than the segment it followed, which
// nearly halved the rate. A loopback round trip is microseconds, so what
// waits unread costs the sender no window. Across a link it would: with
// 20 ms between the hosts such a stream ran at a tenth of the rate. There
// the wake-up is the receiving host's own work, and the kernel's default
// stays.
void wakeAtLevel(int connection) {
    const int bytes = static_cast<int>(loopbackWakeBytes);
    setsockopt(connection, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

// What a peer sent before its loop took it, dropped at once, or -1 once
// it has also ended.
ssize_t dropArrived(Loop& loop, int connection) {
    const ssize_t first = dropReceived(connection, loop.buffer.get());
    if (first <= 0) return first;
    const ssize_t more = dropReceived(connection, loop.buffer.get());
    return more < 0 ? -1 : first + more;
}

// Until the port has spread, a connection that turns out to stream
// spreads it.
void countReceived(Loop& loop, uint32_t slot, ssize_t bytes) {
    const std::shared_ptr<ReceiverShared>& shared = loop.acceptor.shared;
    if (!shared || shared->spread.load() || slot >= loop.receivedBytes.size()) return;
    loop.receivedBytes[slot] += static_cast<uint64_t>(bytes);
    if (loop.receivedBytes[slot] > streamBytes) spreadPort(*shared);
}

// Serves `peer` on the loop. One that waited in the queue behind others
// has often sent all it had and closed by then: it ends at once, with no
// epoll entry, no wake-up and no wake level, which saved a twentieth of
// the server's processor time a connection under eight client threads. A
// peer taken as it came has sent nothing yet and is left for its first
// wake-up: read at once too, it cost one read more each, and a client of
// one thread lost a twentieth of its rate.
void serveConnection(Loop& loop, Peer peer) {
    Descriptor& connection = peer.connection;
    const ssize_t arrived = peer.queued ? dropArrived(loop, connection.get()) : 0;
    if (arrived < 0) return;
    if (peer.fromLoopback) wakeAtLevel(connection.get());
    if (loop.freeSlots.empty()) {
        // Room first for every slot to be free again: an end allocates
        // nothing. Doubled, as the table itself grows.
        const size_t slots = loop.connections.size() + 1;
        if (loop.freeSlots.capacity() < slots) loop.freeSlots.reserve(2 * slots);
        loop.connections.emplace_back();
        loop.freeSlots.push_back(static_cast<uint32_t>(loop.connections.size() - 1));
    }
    const uint32_t slot = loop.freeSlots.back();
    const bool counting = loop.acceptor.shared && !loop.acceptor.shared->spread.load();
    if (counting) {
        if (loop.receivedBytes.size() <= slot) loop.receivedBytes.resize(loop.connections.size());
        loop.receivedBytes[slot] = 0;
    }
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLRDHUP;
    watch.data.u64 = entryOf(connection.get(), slot);
    // Closed here when it cannot join: the watch limit of
    // fs.epoll.max_user_watches, or no memory.
    if (epoll_ctl(loop.events.get(), EPOLL_CTL_ADD, connection.get(), &watch) != 0) {
        const int error = errno;
        connection = Descriptor();
        if (loop.acceptor.shared) printAcceptFailure(*loop.acceptor.shared, callFailure("epoll_ctl", error));
        return;
    }
    loop.connections[slot] = std::move(connection);
    loop.freeSlots.pop_back();
    countReceived(loop, slot, arrived);
}

// Running out of memory ends the step that needed it, with its line, and
// the loop goes on with the rest: a step that was taking peers leaves
// those it took in its batch, and a step that was serving one closes that
// one alone, so that the line stands for one peer.
template <typename Step>
void step(Step&& body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        printMessage(outOfMemoryLine);
    }
}

// Serves every peer of `batch`, each in a step of its own, and empties it.
void serveBatch(Loop& loop, Batch& batch) {
    for (int i = 0; i < batch.count; ++i) step([&] { serveConnection(loop, std::move(batch.peers[i])); });
    batch.count = 0;
}

void serveStream(Loop& loop, const epoll_event& ready) {
    const uint32_t slot = slotOf(ready.data.u64);
    const int connection = descriptorOf(ready.data.u64);
    ssize_t dropped = dropReceived(connection, loop.buffer.get());
    // A peer that has closed its end has likely sent its last bytes: one
    // more look finds the end now rather than on the next round.
    if (dropped > 0 && (ready.events & EPOLLRDHUP) != 0) {
        countReceived(loop, slot, dropped);
        dropped = dropReceived(connection, loop.buffer.get());
    }
    if (dropped >= 0) return countReceived(loop, slot, dropped);
    // Closed, the descriptor also leaves the set.
    loop.connections[slot] = Descriptor();
    loop.freeSlots.push_back(slot);
}

void serveReady(Loop& loop, const epoll_event& ready, Batch& batch) {
    const uint32_t slot = slotOf(ready.data.u64);
    if (slot == newsSlot) return;  // the paced round after the wait reads it
    if (slot != listenerSlot) return serveStream(loop, ready);
    if (!loop.acceptor.shared) return;  // let go in this very round
    step([&] { acceptSome(loop.acceptor, ready.events, batch); });
    serveBatch(loop, batch);
}

void pauseFor(int milliseconds) {
    timespec wait{0, long{milliseconds} * 1'000'000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// One line for a spell of failed waits, whichever loops fail in it.
void waitFailed(Loop& loop, int error) {
    const std::shared_ptr<ReceiverShared>& shared = loop.acceptor.shared;
    if (!loop.waitsFailing && shared) {
        loop.waitsFailing = true;
        if (shared->failingWaits.fetch_add(1) == 0) printAcceptFailure(*shared, callFailure("epoll_wait", error));
    }
    pauseFor(retryMs);
}

void waitSucceeded(Loop& loop) {
    if (!loop.waitsFailing) return;
    loop.waitsFailing = false;
    if (loop.acceptor.shared) loop.acceptor.shared->failingWaits.fetch_sub(1);
}

void runLoop(Loop& loop) {
    epoll_event ready[eventsPerWait];
    Batch batch;
    for (;;) {
        const int count = epoll_wait(loop.events.get(), ready, eventsPerWait, pacedWaitMs(loop.acceptor));
        if (count < 0) {
            if (errno != EINTR) waitFailed(loop, errno);
            continue;
        }
        waitSucceeded(loop);
        for (int i = 0; i < count; ++i) step([&] { serveReady(loop, ready[i], batch); });
        step([&] { acceptPaced(loop.acceptor, batch); });
        serveBatch(loop, batch);
    }
}

// Readies `loop` with its set, its buffer and its acceptor, listening;
// the listener is returned for the shared state to keep.
Result<Descriptor> makeLoop(Loop& loop, const PortClaim& claim) {
    loop.events = Descriptor(epoll_create1(EPOLL_CLOEXEC));
    if (!loop.events.valid()) return receiverFailure(errno);
    loop.buffer.reset(new (std::nothrow) char[receiveBufferBytes]);
    if (!loop.buffer) return receiverFailure(ENOMEM);
    const int news = loop.acceptor.shared->news.get();
    return makeAcceptor(loop.acceptor, claim, loop.events.get(), entryOf(0, listenerSlot), entryOf(news, newsSlot));
}

// A task for `loop`; the task's body is copied onto the heap, and a copy
// that finds no memory is one more refusal to start.
Result<void> startLoop(const std::shared_ptr<Loop>& loop) {
    try {
        return startTask([loop] { runLoop(*loop); });
    } catch (const std::bad_alloc&) {
        return failedCall("start task", ENOMEM);
    }
}

}  // namespace

ssize_t dropReceived(int connection, char* buffer) {
    // Level-triggered: a stream with more waiting is reported again on the
    // next round, after the others had theirs.
    for (;;) {
        ssize_t received = recv(connection, buffer, receiveBudgetBytes, MSG_TRUNC | MSG_DONTWAIT);
        if (received > 0) return received;
        if (received == 0) return -1;  // the peer closed its end
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

bool connectionHandler(int connection, char* buffer) { return dropReceived(connection, buffer) >= 0; }

// Every loop is made, its listener listening in the port's group, before
// any runs: the shared state is whole before a loop reads it, and a
// failed listen leaves no loop behind. The port is steered before the
// first task starts. A loop that cannot be made is left out, and one
// whose task cannot start takes its listener out of the group as it goes;
// the port then spreads, since the group's order that steering counts in
// has changed.
Result<int64_t> startReceiveLoops(int64_t count, const PortClaim& claim,
                                  const std::shared_ptr<ReceiverShared>& shared) {
    if (Result<void> prepared = prepareShared(*shared, claim); !prepared.ok()) return prepared.failed();
    std::vector<std::shared_ptr<Loop>> loops;  // shared only so that a task's copyable body can hold one
    Failure lastFailure;
    for (int64_t i = 0; i < count; ++i) {
        auto loop = std::make_shared<Loop>();
        loop->acceptor.shared = shared;
        loop->acceptor.slot = loops.size();
        Result<Descriptor> listener = makeLoop(*loop, claim);
        if (!listener.ok()) {
            loop->acceptor.shared.reset();
            lastFailure = listener.failed();
            continue;
        }
        shared->listeners.push_back(std::move(listener.value()));
        loops.push_back(std::move(loop));
    }
    if (loops.empty()) return lastFailure;
    shared->orphaned = std::vector<std::atomic<int>>(loops.size());
    for (std::atomic<int>& slot : shared->orphaned) slot.store(-1);
    steerPort(*shared);
    int64_t started = 0;
    for (std::shared_ptr<Loop>& loop : loops) {
        if (Result<void> task = startLoop(loop); !task.ok()) {
            lastFailure = receiverFailure(task.errorNumber());
            loop.reset();  // out of the group, and its slot never orphaned
            spreadPort(*shared);
            continue;
        }
        ++started;
    }
    if (started == 0) return lastFailure;
    return started;
}

}  // namespace loadgen
