// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bandwidth/listener.h"
#include "base/clock.h"
#include "base/descriptor.h"
#include "base/result.h"

namespace loadgen {

// The rules of accepting are on one page of docs/design.md ("How the
// server accepts"); this file is where they are kept.

// The most peers a loop takes for one wake-up while the port is steered
// to the first listener, which has no streams to hold up then (a stream
// spreads the port): one busy thread that takes many at once keeps up
// with short connections that would each wake a sleeping one.
constexpr int steeredAcceptsPerWakeUp = 64;

// The most a loop takes for one wake-up once the port has spread, as
// busy servers do: a burst of peers cannot hold up the streams the loop
// already serves. It took a burst of 8,000 peers in 0.06 s, where 64 a
// wake-up took twice as long.
constexpr int acceptsPerWakeUp = 4;

// The first listener's queue at which the port spreads, or half its
// limit where that is less. What is queued there at the spread is the
// first loop's alone to drain: a burst of 4 x 500 peers took 0.029 to
// 0.032 s with the level at 128 and 0.042 to 0.044 s at 256, against
// 0.035 to 0.044 s for a C server with a listener a processor. One client
// never brought the queue to it on fifteen processors.
constexpr uint32_t spreadQueueLevel = 128;

// What the server shares with its receive loops. No lock guards it: each
// field is set before the first loop starts, or is atomic. Each loop
// holds this state until it stops accepting, so the listeners are closed
// by whichever holder lets go last, never while one may still accept.
struct ReceiverShared {
    // The bound address, which accept failures name.
    std::string address;
    // One listener for each loop, all in the port's group from the start,
    // in the order they began to listen: the order steering counts in.
    std::vector<Descriptor> listeners;
    // For each loop: its listener while the loop lacks its reserve and so
    // does not watch it, else -1. The loops that hold theirs take from its
    // queue. Sized before the first loop starts, and never after.
    std::vector<std::atomic<int>> orphaned;
    std::atomic<int> orphans{0};
    // Set once the port has spread; before, it is steered to the first
    // listener. An int because exchanging a byte is a library call on
    // some processors (riscv64).
    std::atomic<int> spread{0};
    // An eventfd, written when a listener is orphaned, and watched
    // edge-triggered by every loop: each write wakes each loop once, to
    // take from it however long the loop has waited.
    Descriptor news;
    // Set by the server at the stop, before it shuts the listeners down.
    // From then on a failed accept is the stop's, and prints nothing.
    std::atomic<bool> stopped{false};
    // How many loops are in a spell of failed waits. The first prints the
    // one line.
    std::atomic<int> failingWaits{0};
};

// A peer as accepted: whether it came over this machine's loopback, and
// whether it waited behind others (taken after another in the same
// batch, or while its listener's queue stays busy), in which case it has
// often sent all it had and closed already.
struct Peer {
    Descriptor connection;
    bool fromLoopback = false;
    bool queued = false;
};

// The peers one call took, for the loop to serve.
struct Batch {
    Peer peers[steeredAcceptsPerWakeUp];
    int count = 0;
};

// One loop's accepting: its listener, which `shared` keeps open, watched
// in the loop's epoll set under `listenerEntry`, and a reserve for the
// open-files limit. It lets go of `shared` once it stops accepting;
// whatever ends the loop before that takes its listener out of the group.
struct Acceptor {
    std::shared_ptr<ReceiverShared> shared;
    size_t slot = 0;
    int listener = -1;
    int events = -1;
    uint64_t listenerEntry = 0;
    // A descriptor held back for the open-files limit: given up for a
    // moment, it lets the loop take a peer it cannot serve off the queue
    // and close it, instead of finding the same peer waiting on every
    // wake-up. An eventfd needs no file system.
    Descriptor reserve;
    bool watching = false;
    bool queueBusy = false;  // whether the last batch left peers waiting
    Clock::time_point nextPacedRound;

    Acceptor() = default;
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;
    ~Acceptor();
};

// A failure to ready a receive loop that is not its listener's: the
// server's Listen error line gives it as the cause.
Failure receiverFailure(int error);

// Readies the shared state for `claim`'s port: its address and the news.
Result<void> prepareShared(ReceiverShared& shared, const PortClaim& claim);

// Readies `acceptor` for the loop whose epoll set is `events`: its
// reserve, the news watched as `newsEntry`, and its listener bound to
// `claim`'s port, listening and watched as `listenerEntry`. The listener
// is returned for the shared state to keep.
Result<Descriptor> makeAcceptor(Acceptor& acceptor, const PortClaim& claim, int events, uint64_t listenerEntry,
                                uint64_t newsEntry);

// Steers the port to its first listener (docs/design.md says when it
// spreads). Where the kernel takes no program, the port is spread from
// the start.
void steerPort(ReceiverShared& shared);

// The loop's listener woke it with `events`: takes this wake-up's share
// of its queue into `batch`, and spreads the port where it is behind.
// At the stop, or once the listener can no longer listen, the loop stops
// accepting here.
void acceptSome(Acceptor& acceptor, uint32_t events, Batch& batch);

// How long the loop may wait for its set before its next paced round, in
// milliseconds for epoll_wait: -1 while it needs none. A loop that waits
// for its reserve, or holds its reserve while another's listener is
// orphaned, has a round every retryMs, whatever else wakes it: the news
// of an orphan wakes every loop at once, and rounds on every wake-up took
// reserves from each other in a storm that kept every loop busy.
int pacedWaitMs(const Acceptor& acceptor);

// The paced round, where one is due: tries for the reserve, and takes
// from the orphaned listeners into `batch`.
void acceptPaced(Acceptor& acceptor, Batch& batch);

// The one spread decision: while the port is steered, the first
// listener's queue at spreadQueueLevel means its loop is behind, and the
// peers from then on are better dealt to every listener. Any loop looks
// after a batch (docs/design.md, rule 3, says which and why).
void spreadIfBehind(ReceiverShared& shared);

// Spreads the port over every listener, for good; the kernel's hash then
// chooses. A loop calls it when one of its peers streams.
void spreadPort(ReceiverShared& shared);

// Ends accepting at once: each listener is shut down for reading, which
// takes it out of the port's group (new peers are refused, those in its
// queue reset) and wakes its loop, which lets the shared state go. A
// start that fails does so before any loop runs, and its listeners close
// with the shared state.
void stopAccepting(ReceiverShared& shared);

// Without its reserve a loop stops accepting and tries to take one again
// at this pace; a loop whose waits fail tries again at the same pace, so
// that it neither spins nor floods its line.
constexpr int retryMs = 100;

// The accept failure line of `cause` for the listeners' address, unless
// the stop has come.
void printAcceptFailure(const ReceiverShared& shared, const std::string& cause);

}  // namespace loadgen
