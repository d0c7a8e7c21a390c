// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/receive_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bandwidth/address.h"
#include "bandwidth/busy_spell.h"
#include "bandwidth/net_error.h"
#include "base/clock.h"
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

// The most connections the first loop takes for one wake-up while it
// accepts alone. It has no streams to hold up then (a stream spreads the
// port out), and taking more at once is what lets one busy thread keep up
// with many short connections.
constexpr int aloneAcceptsPerWakeUp = 64;

// The first loop accepts alone until its queue of peers is about to
// overflow, or until it is starved of its processor: until then one thread
// that never sleeps takes short connections faster than many that must
// each be woken for them. How soon the queue may be full before the
// listeners join (overflowNear says how they are used), and the shortest
// time over which the loop judges its queue's growth or its share of its
// processor.
constexpr double spreadLeadNs = 50e6;
constexpr double fillAlarmNs = 40e6;
constexpr int64_t lookWindowNs = 10'000'000;

// A peer that sent more than one read's budget streams: the listeners join
// at once, so that the streams that follow it spread over the loops.
constexpr uint64_t streamBytes = receiveBudgetBytes;

// A look at a listener's queue: how many peers waited, and when.
struct QueueLook {
    uint32_t queued = 0;
    int64_t atNs = 0;
};

// Everything one loop owns; its task holds it for the rest of the process,
// and whatever ends the task ends the loop's connections with it and takes
// its listener out of the port's group.
struct Loop {
    std::shared_ptr<ReceiverShared> shared;  // let go once the server stopped accepting
    int listener = -1;                       // the loop's own, which `shared` keeps open
    size_t slot = 0;                         // the loop's in `shared->stranded`
    Descriptor events;                       // the loop's epoll set
    // A descriptor held back for the open-files limit: given up for a
    // moment, it lets the loop take a connection it cannot serve off the
    // queue and close it, instead of finding the same connection waiting
    // on every wake-up. Any descriptor will do; an eventfd needs no file
    // system.
    Descriptor reserve;
    std::unique_ptr<char[]> buffer;  // receiveBufferBytes, the kernel's only
    // The connections the loop serves, each in the slot its epoll entry
    // names; closed by the loop when they end, or with it. An ended one's
    // slot is taken again first, so the table holds as many as the loop
    // ever served at once, and a free slot's number always has room.
    std::vector<Descriptor> connections;
    std::vector<uint32_t> freeSlots;
    // A slot's bytes so far, counted until the port has spread out.
    std::vector<uint64_t> receivedBytes;
    bool listening = false;  // whether the loop's listener is in the port's group
    QueueLook lastLook;      // of its queue, while it accepts alone
    BusySpell busySpell;     // of its rounds, while it accepts alone
    bool watchingListener = false;
    bool ownQueueBusy = false;  // whether its last accepts left peers in its queue
    bool waitsFailing = false;

    Loop() = default;
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop() {
        // A loop that ends while it still accepts leaves the port's group:
        // the kernel queues no more peers where nobody would take them.
        if (shared) shutdown(listener, SHUT_RD);
    }
};

int64_t nowNs() { return std::chrono::nanoseconds(Clock::now().time_since_epoch()).count(); }

Descriptor takeReserve() { return Descriptor(eventfd(0, EFD_CLOEXEC)); }

// An epoll entry: the descriptor and the slot of `connections` it is in,
// listenerSlot for the loop's listener, or newsSlot for the shared news.
constexpr uint32_t listenerSlot = UINT32_MAX;
constexpr uint32_t newsSlot = UINT32_MAX - 1;
uint64_t entryOf(int fd, uint32_t slot) { return (uint64_t{slot} << 32) | static_cast<uint32_t>(fd); }
int descriptorOf(uint64_t entry) { return static_cast<int>(static_cast<uint32_t>(entry)); }
uint32_t slotOf(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }

int listenerOf(const Loop& loop) { return loop.shared ? loop.listener : -1; }

// Failed accepts after the stop are the stop's own (a listener it shut
// down, or one at the open-files limit that the kernel failed before it
// looked at the listener), and say nothing.
void printAcceptFailure(const Loop& loop, std::string_view cause) {
    if (loop.shared->stopped.load()) return;
    printMessage(failureLine(acceptErrorLabel, netErrorText("accept", loop.shared->address, cause)));
}

// Wakes every loop to look at the shared state again. The counter cannot
// fill: it would take 2^64 writes.
void writeNews(const ReceiverShared& shared) {
    const uint64_t one = 1;
    if (write(shared.news.get(), &one, sizeof one) < 0) {
        // Only a full counter refuses, and the loops are woken then too.
    }
}

// Lists a slot's listener as stranded: nobody watches its queue, so the
// loops that hold their reserve take from it (takeStranded). Whether it
// was not listed yet.
bool markStranded(ReceiverShared& shared, size_t slot, int listener) {
    if (shared.stranded[slot].exchange(listener) >= 0) return false;
    shared.strandedCount.fetch_add(1);
    return true;
}

// A loop that cannot accept for want of its reserve strands its listener,
// and the news tells the other loops to look, however long they have
// waited.
void strand(Loop& loop) {
    if (markStranded(*loop.shared, loop.slot, loop.listener)) writeNews(*loop.shared);
}

void unstrand(Loop& loop) {
    if (loop.shared->stranded[loop.slot].exchange(-1) >= 0) loop.shared->strandedCount.fetch_sub(1);
}

// Ends the sharing of `listener`'s backlog, if it is the one shared. Read
// first: a loop calls this whenever it finds its own queue empty, and the
// exchange alone would write the shared line each time.
void endBacklog(ReceiverShared& shared, int listener) {
    int expected = listener;
    if (shared.backlog.load() == listener) shared.backlog.compare_exchange_strong(expected, -1);
}

bool watchListener(Loop& loop) {
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.u64 = entryOf(listenerOf(loop), listenerSlot);
    loop.watchingListener = epoll_ctl(loop.events.get(), EPOLL_CTL_ADD, listenerOf(loop), &watch) == 0;
    if (loop.watchingListener) unstrand(loop);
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
    unstrand(loop);
    epoll_ctl(loop.events.get(), EPOLL_CTL_DEL, loop.shared->news.get(), nullptr);
    loop.reserve = Descriptor();
    loop.shared.reset();
}

// Every listener joins the port's group, once, and the news tells their
// loops, each of which then watches its own at once. A listener that
// starts listening as the stop comes is shut down here if the stop's own
// shutdown came too early to stop it.
void spreadOut(ReceiverShared& shared) {
    if (shared.spread.exchange(1) != 0) return;
    for (size_t i = 0; i < shared.listeners.size() && !shared.stopped.load(); ++i) {
        // The lone listener's backlog is every loop's to take from until
        // one finds its queue empty (takeBacklog).
        if (shared.listening[i].load()) shared.backlog.store(shared.listeners[i].get());
        if (!shared.served[i].load() || shared.listening[i].load() || !startListening(shared.listeners[i].get()).ok()) {
            continue;
        }
        shared.listening[i].store(true);
        if (shared.stopped.load()) shutdown(shared.listeners[i].get(), SHUT_RD);
    }
    writeNews(shared);
}

// What the news can say to a loop: the stop, or that its listener joined.
void readNews(Loop& loop) {
    if (loop.shared->stopped.load()) return letListenerGo(loop);
    if (loop.listening || !loop.shared->listening[loop.slot].load()) return;
    loop.listening = true;
    // Its queue was empty as it began to listen: a lone loop's first look
    // measures growth from about then.
    loop.lastLook = {0, nowNs()};
    if (!watchListener(loop)) printAcceptFailure(loop, callFailure("epoll_ctl", errno));
}

// A listener that can no longer listen before the stop: its loop says so
// once, leaves the port's group so that no peer is queued where nobody
// takes it, and goes on serving the peers it has.
void retireListener(Loop& loop, std::string_view cause) {
    if (!loop.shared->stopped.load()) {
        shutdown(loop.listener, SHUT_RD);
        printAcceptFailure(loop, cause);
    }
    letListenerGo(loop);
}

// Without its reserve the loop stops accepting, and its listener is
// stranded until it has one again.
void loseReserve(Loop& loop) {
    unwatchListener(loop);
    strand(loop);
}

// A loop that stopped accepting for want of its reserve starts again once
// it has one, or lets go at the stop.
void resumeAccepting(Loop& loop) {
    if (loop.shared->stopped.load()) return letListenerGo(loop);
    loop.reserve = takeReserve();
    if (!loop.reserve.valid()) return;
    if (!watchListener(loop)) {
        loop.reserve = Descriptor();
        printAcceptFailure(loop, callFailure("epoll_ctl", errno));
    }
}

bool retrySilently(int error) { return error == EINTR || error == ECONNABORTED; }

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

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

// A peer as accepted, and whether it came over this machine's loopback.
struct Peer {
    Descriptor connection;
    bool fromLoopback = false;
};

// The next peer of `listener`'s queue; on failure, errno says why.
Peer acceptPeer(int listener) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    Peer peer{
        Descriptor(accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK))};
    if (peer.connection.valid()) peer.fromLoopback = isLoopback(reinterpret_cast<const sockaddr*>(&address), length);
    return peer;
}

// What a peer sent before its loop took it, dropped at once, or -1 once
// it has also ended.
ssize_t dropArrived(Loop& loop, int connection) {
    const ssize_t first = dropReceived(connection, loop.buffer.get());
    if (first <= 0) return first;
    const ssize_t more = dropReceived(connection, loop.buffer.get());
    return more < 0 ? -1 : first + more;
}

// Until the port has spread out, a connection that turns out to stream
// spreads it.
void countReceived(Loop& loop, uint32_t slot, ssize_t bytes) {
    if (!loop.shared || loop.shared->spread.load() || slot >= loop.receivedBytes.size()) return;
    loop.receivedBytes[slot] += static_cast<uint64_t>(bytes);
    if (loop.receivedBytes[slot] > streamBytes) spreadOut(*loop.shared);
}

// Serves `peer` on the loop. One that waited in the queue behind others
// (`queued`: taken after another in the same round, or while the loop's
// own queue stays busy) has often sent all it had and closed by then: it
// ends at once, with no epoll entry, no wake-up and no wake level, which
// saved a twentieth of the server's processor time a connection under
// eight client threads. A peer taken as it came has sent nothing yet and
// is left for its first wake-up: read at once too, it cost one read more
// each, and a client of one thread lost a twentieth of its rate.
void serveConnection(Loop& loop, Peer peer, bool queued) {
    Descriptor& connection = peer.connection;
    const ssize_t arrived = queued ? dropArrived(loop, connection.get()) : 0;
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
    if (!loop.shared->spread.load()) {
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
        return printAcceptFailure(loop, callFailure("epoll_ctl", error));
    }
    loop.connections[slot] = std::move(connection);
    loop.freeSlots.pop_back();
    countReceived(loop, slot, arrived);
}

// At the open-files limit a failed accept may stand for a connection that
// cannot be served (the kernel looks for a free descriptor before it looks
// at the queue). With the reserve's slot given up for a moment, one is
// taken off `listener`'s queue: served where a second slot turns out to be
// free, else closed, with one line for it of the failed accept's `error`.
// False once nothing was taken. Without the reserve back the loop stops
// accepting until it has one. The reserve is back before any line is
// built: an allocation that fails there must find the loop whole.
bool takeAtLimit(Loop& loop, int listener, int error) {
    loop.reserve = Descriptor();
    Peer taken = acceptPeer(listener);
    const int acceptError = errno;
    loop.reserve = takeReserve();
    const bool refused = taken.connection.valid() && !loop.reserve.valid();
    if (refused) {
        taken.connection = Descriptor();
        loop.reserve = takeReserve();
    }
    if (!loop.reserve.valid()) loseReserve(loop);
    if (taken.connection.valid()) {
        serveConnection(loop, std::move(taken), false);
        return true;
    }
    if (refused) {
        printAcceptFailure(loop, callFailure("accept", error));
        return true;
    }
    // Nothing was taken when the queue was empty or its peer went away, nor
    // when another thread took the slot first: the peer still waits.
    const bool nothingTaken = acceptError == EAGAIN || acceptError == EWOULDBLOCK || retrySilently(acceptError) ||
                              outOfDescriptors(acceptError);
    if (!nothingTaken) printAcceptFailure(loop, callFailure("accept", acceptError));
    return false;
}

// Serves or refuses up to `limit` peers of `listener`'s queue, the loop's
// own or a stranded one's. True when it went through all `limit`: more
// may be waiting.
bool acceptFrom(Loop& loop, int listener, int limit) {
    for (int taken = 0; taken < limit; ++taken) {
        Peer peer = acceptPeer(listener);
        if (peer.connection.valid()) {
            serveConnection(loop, std::move(peer), taken > 0 || loop.ownQueueBusy);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return false;  // none left
        if (retrySilently(error)) continue;
        if (outOfDescriptors(error)) {
            if (loop.reserve.valid() && takeAtLimit(loop, listener, error) && loop.reserve.valid()) continue;
            return false;
        }
        // Shut down at the stop: the listener is no longer listening. A
        // stranded listener's failures are its own loop's to find.
        if (loop.shared->stopped.load() || listener != loop.listener) return false;
        // Before the stop, a listener that no longer listens is retired.
        if (error == EINVAL) {
            retireListener(loop, callFailure("accept", error));
            return false;
        }
        printAcceptFailure(loop, callFailure("accept", error));
        return false;
    }
    return true;
}

// Whether a lone loop's queue is about to overflow. A peer that finds the
// queue full gets no answer and tries again a second later. Under a load
// one loop can serve, the queue stays well below full, though it swings
// by a fifth within milliseconds. A heavier load fills it steadily. So the
// queue is about to overflow when any of these holds:
// - it is nearly full;
// - it grows fast enough to fill from empty within fillAlarmNs;
// - it is between a sixteenth and a half full, and grows fast enough to
//   be full within spreadLeadNs.
// Growth is measured over lookWindowNs at least. Linux gives a
// listener's queue and its limit as tcpi_unacked and tcpi_sacked.
bool overflowNear(Loop& loop) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(loop.listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    const double queued = info.tcpi_unacked, limit = info.tcpi_sacked;
    if (queued >= limit * 15 / 16) return true;
    const int64_t now = nowNs();
    QueueLook& last = loop.lastLook;
    if (now - last.atNs < lookWindowNs) return false;
    const double grownPerNs = (queued - last.queued) / static_cast<double>(now - last.atNs);
    last = {info.tcpi_unacked, now};
    if (grownPerNs * fillAlarmNs > limit) return true;
    return queued >= limit / 16 && queued <= limit / 2 && grownPerNs * spreadLeadNs > limit - queued;
}

// Whether the lone loop, busy for lookWindowNs at least, waited for its
// processor more than it ran: as many client threads as processors, or
// more, take its share of them, and its queue fills whatever it does.
// This sees it well before the growth look does (docs/design.md).
bool starvedAlone(Loop& loop, bool busy) {
    const Round round{busy, busy ? nowNs() : 0, busy ? threadProcessorNs() : -1};
    return starved(loop.busySpell, round, lookWindowNs);
}

// The cause a listener's hang-up stands for: its pending error, else the
// EINVAL that an accept on a listener that stopped listening gets.
std::string hangUpCause(int listener) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(listener, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == 0) error = EINVAL;
    return callFailure("accept", error);
}

void acceptSome(Loop& loop, uint32_t events) {
    // A listener shut down at the stop reports a hang-up; before the stop,
    // a hang-up retires it with its line.
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
        if (loop.shared->stopped.load()) return letListenerGo(loop);
        return retireListener(loop, hangUpCause(loop.listener));
    }
    const bool alone = !loop.shared->spread.load();
    const bool moreMayWait = acceptFrom(loop, loop.listener, alone ? aloneAcceptsPerWakeUp : acceptsPerWakeUp);
    loop.ownQueueBusy = moreMayWait;
    if (!loop.shared) return;
    if (loop.shared->stopped.load()) return letListenerGo(loop);
    if (alone && (starvedAlone(loop, moreMayWait) || (moreMayWait && overflowNear(loop)))) spreadOut(*loop.shared);
    if (!alone && !moreMayWait) endBacklog(*loop.shared, loop.listener);
}

// The lone listener's backlog at the spread, taken from by every loop:
// a sudden load fills its queue within the ten milliseconds the first
// growth look needs, and its own loop alone drained it too slowly to keep
// it from overflowing. A loop whose own queue is busy takes as few as from
// its own. The sharing ends once a loop finds the queue empty.
void takeBacklog(Loop& loop) {
    const int listener = loop.shared->backlog.load();
    if (listener < 0 || listener == loop.listener || !loop.reserve.valid()) return;
    const int limit = loop.ownQueueBusy ? acceptsPerWakeUp : aloneAcceptsPerWakeUp;
    if (!acceptFrom(loop, listener, limit) && loop.shared) endBacklog(*loop.shared, listener);
}

// The listeners of loops without their reserve: nobody watches their
// queues, so a loop that holds its reserve takes from them what it can,
// as from its own.
void takeStranded(Loop& loop) {
    ReceiverShared& shared = *loop.shared;
    for (size_t i = 0; i < shared.stranded.size() && loop.reserve.valid() && !shared.stopped.load(); ++i) {
        const int listener = shared.stranded[i].load();
        if (listener >= 0 && i != loop.slot) acceptFrom(loop, listener, eventsPerWait);
    }
}

void pauseFor(int milliseconds) {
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
    pauseFor(retryMs);
}

void waitSucceeded(Loop& loop) {
    if (!loop.waitsFailing) return;
    loop.waitsFailing = false;
    if (loop.shared) loop.shared->failingWaits.fetch_sub(1);
}

bool strandedListenersWait(const Loop& loop) {
    return loop.shared && loop.reserve.valid() && loop.shared->strandedCount.load() > 0;
}

void serveReady(Loop& loop, const epoll_event& ready) {
    const uint32_t slot = slotOf(ready.data.u64);
    if (slot == listenerSlot || slot == newsSlot) {
        if (!loop.shared) return;  // let go in this very round
        return slot == newsSlot ? readNews(loop) : acceptSome(loop, ready.events);
    }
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

// Running out of memory ends the step that needed it, with its line, and
// the loop goes on with the rest.
template <typename Step>
void step(Step&& body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        printMessage(outOfMemoryLine);
    }
}

void runLoop(Loop& loop) {
    epoll_event ready[eventsPerWait];
    for (;;) {
        const bool waitingForReserve = loop.shared && loop.listening && !loop.watchingListener;
        const bool paced = waitingForReserve || strandedListenersWait(loop);
        int count = epoll_wait(loop.events.get(), ready, eventsPerWait, paced ? retryMs : -1);
        if (count < 0) {
            if (errno != EINTR) waitFailed(loop, errno);
            continue;
        }
        waitSucceeded(loop);
        if (waitingForReserve) step([&] { resumeAccepting(loop); });
        for (int i = 0; i < count; ++i) step([&] { serveReady(loop, ready[i]); });
        if (strandedListenersWait(loop)) step([&] { takeStranded(loop); });
        if (loop.shared && loop.shared->backlog.load() >= 0) step([&] { takeBacklog(loop); });
    }
}

Failure receiverFailure(int error) { return failedCall("start receiver", error); }

// Readies `loop` with its set, its reserve, its buffer, the news and its
// listener, bound to the port but not yet listening; the listener is
// returned for the shared state to keep.
Result<Descriptor> makeLoop(Loop& loop, const PortClaim& claim) {
    loop.events = Descriptor(epoll_create1(EPOLL_CLOEXEC));
    if (!loop.events.valid()) return receiverFailure(errno);
    loop.reserve = takeReserve();
    if (!loop.reserve.valid()) return receiverFailure(errno);
    loop.buffer.reset(new (std::nothrow) char[receiveBufferBytes]);
    if (!loop.buffer) return receiverFailure(ENOMEM);
    epoll_event news{};
    news.events = EPOLLIN | EPOLLET;
    news.data.u64 = entryOf(loop.shared->news.get(), newsSlot);
    if (epoll_ctl(loop.events.get(), EPOLL_CTL_ADD, loop.shared->news.get(), &news) != 0) return receiverFailure(errno);
    Result<Descriptor> listener = bindToClaim(claim);
    if (listener.ok()) loop.listener = listener->get();
    return listener;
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

void stopAccepting(ReceiverShared& shared) {
    shared.stopped.store(true);
    for (const Descriptor& listener : shared.listeners) shutdown(listener.get(), SHUT_RD);
    writeNews(shared);
}

// In three steps, so that the shared state is whole before any loop runs
// and no peer is queued before a loop runs to take it: every loop with its
// listener bound, then their tasks, then the first started loop's listener
// listening. A loop whose task cannot start is dropped, and its listener
// never listens.
Result<int64_t> startReceiveLoops(int64_t count, const PortClaim& claim,
                                  const std::shared_ptr<ReceiverShared>& shared) {
    shared->address = claim.address;
    shared->news = Descriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!shared->news.valid()) return receiverFailure(errno);
    std::vector<std::shared_ptr<Loop>> loops;  // shared only so that a task's copyable body can hold one
    Failure lastFailure;
    for (int64_t i = 0; i < count; ++i) {
        auto loop = std::make_shared<Loop>();
        loop->shared = shared;
        loop->slot = loops.size();
        Result<Descriptor> listener = makeLoop(*loop, claim);
        if (!listener.ok()) {
            loop->shared.reset();
            lastFailure = listener.failed();
            continue;
        }
        shared->listeners.push_back(std::move(listener.value()));
        loops.push_back(std::move(loop));
    }
    shared->stranded = std::vector<std::atomic<int>>(loops.size());
    for (std::atomic<int>& slot : shared->stranded) slot.store(-1);
    shared->listening = std::vector<std::atomic<bool>>(loops.size());
    shared->served = std::vector<std::atomic<bool>>(loops.size());
    int64_t started = 0;
    size_t first = loops.size();
    for (const std::shared_ptr<Loop>& loop : loops) {
        shared->served[loop->slot].store(true);
        if (Result<void> task = startTask([loop] { runLoop(*loop); }); !task.ok()) {
            shared->served[loop->slot].store(false);
            loop->shared.reset();
            lastFailure = receiverFailure(task.errorNumber());
            continue;
        }
        if (started++ == 0) first = loop->slot;
    }
    if (started == 0) return lastFailure;
    if (Result<void> listening = startListening(shared->listeners[first].get()); !listening.ok())
        return listening.failed();
    shared->listening[first].store(true);
    writeNews(*shared);
    return started;
}

}  // namespace loadgen
