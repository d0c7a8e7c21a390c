// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bandwidth/listener.h"
#include "base/descriptor.h"
#include "base/result.h"

namespace loadgen {

// The most bytes one connection may have dropped per wake-up before the
// other ready connections of its loop get their turn; what is left waits
// for the loop's next round. It is dropped with one recv: with MSG_TRUNC
// the kernel discards the bytes instead of copying them.
constexpr size_t receiveBudgetBytes = 1024 * 1024;

// What a stream from the loopback lets wait before it wakes its loop
// (receive_loop.cpp says why). A quarter of a budget, so that one read
// takes both what woke the loop and what came while it woke: with the
// level at a whole budget, each wake-up left that behind, and the loop
// was woken half as often again as a blocking reader.
constexpr size_t loopbackWakeBytes = receiveBudgetBytes / 4;

// Each loop's one buffer, the place that recv is told about and never
// writes: as large as one call's budget, since the kernel may check the
// length it is given against the buffer's pages.
constexpr size_t receiveBufferBytes = receiveBudgetBytes;

// The most connections a loop accepts for one wake-up before it serves its
// streams again, as busy servers do: a burst of peers cannot hold up the
// streams the loop already serves.
constexpr int acceptsPerWakeUp = 4;

// What the server shares with its receive loops. No lock guards it: each
// field is set before the first loop starts, or is atomic. Each loop
// holds this state until the server has stopped accepting, so the
// listeners are closed by whichever loop lets go last, never while one
// may still accept.
struct ReceiverShared {
    // The claim's address, set as the listeners are made. Accept failures
    // name it.
    std::string address;
    // One listener for each loop that started. Only the first listens from
    // the start. The others join the port's group when the load needs them
    // (spreadOut), and stay in it until the stop.
    std::vector<Descriptor> listeners;
    // For each loop: whether it runs, and whether its listener listens.
    // Each is set once. A loop whose task could not start does not run,
    // and its listener never listens.
    std::vector<std::atomic<bool>> served;
    std::vector<std::atomic<bool>> listening;
    // Set once, by the loop that spreads the port out. It is an int because
    // exchanging a byte is a library call on some processors (riscv64).
    std::atomic<int> spread{0};
    // For each loop: its listener when nobody watches its queue, else -1.
    // That is the listener of a loop that lost its reserve at the
    // open-files limit; the loops that still hold theirs take from its
    // queue. The vector is sized before the first loop starts, and never
    // after.
    std::vector<std::atomic<int>> stranded;
    std::atomic<int> strandedCount{0};
    // The lone listener once the port spreads, while the backlog it queued
    // alone lasts, else -1: every loop takes from it until one finds its
    // queue empty.
    std::atomic<int> backlog{-1};
    // An eventfd, written whenever the loops must look again at something
    // their own sets cannot tell them: listeners that joined the group, a
    // stranded listener, the stop. It is watched edge-triggered, so each
    // write wakes every loop once, however long it has waited.
    Descriptor news;
    // Set by the server at the stop, before it shuts the listeners down.
    // From then on a failed accept is the stop's, and prints nothing.
    std::atomic<bool> stopped{false};
    // How many loops are in a spell of failed waits. The first prints the
    // one line.
    std::atomic<int> failingWaits{0};
};

// Starts up to `count` receive loops on tasks of their own, for the rest of
// the process, each with a listener of `claim`'s port kept in `shared`.
// The first loop accepts alone while it keeps up. Once its queue grows
// too fast, other threads leave it too little of its processor, or a peer
// streams, every listener joins the port's group for good, and each loop
// accepts its own share. A loop serves the connections it accepts until
// they end, on its own thread, also after the server stops accepting.
// docs/design.md says why. Returns how many loops started (fewer when the
// system refused some), or, when none did, the cause of the last refusal.
Result<int64_t> startReceiveLoops(int64_t count, const PortClaim& claim, const std::shared_ptr<ReceiverShared>& shared);

// Ends accepting at once: each listener is shut down for reading, which
// stops it listening (new peers are refused, those in its queue reset),
// and every loop, woken by the news, lets the shared state go.
void stopAccepting(ReceiverShared& shared);

// Drops what one wake-up allows from a non-blocking connection, with
// `buffer` of receiveBufferBytes as the place the kernel is told about.
// Returns the bytes dropped (0 when none waited), or -1 once the stream
// has ended or failed.
ssize_t dropReceived(int connection, char* buffer);

// The same, true while the stream goes on.
bool connectionHandler(int connection, char* buffer);

}  // namespace loadgen
