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

// What the server shares with its receive loops. Each loop holds it until
// the server has stopped accepting, so the listeners are closed by
// whichever of them lets go last, never while one may still accept.
struct ReceiverShared {
    std::string address;  // the claim's, set as the listeners are made; accept failures name it
    // One a started loop; each loop accepts on its own. Only the first
    // listens from the start: the others join the port's group once the
    // load needs them (spreadOut), and stay in it until the stop.
    std::vector<Descriptor> listeners;
    // A slot a loop: whether its loop runs (a loop whose task could not
    // start has none, and its listener never listens), and whether its
    // listener listens, each set once.
    std::vector<std::atomic<bool>> served;
    std::vector<std::atomic<bool>> listening;
    // Set once, by the loop that spreads the port out. An int: exchanging a
    // byte is a library call on some processors (riscv64), not one
    // instruction.
    std::atomic<int> spread{0};
    // A slot a loop: the listener of a loop that lost its reserve at the
    // open-files limit, whose queue the loops with theirs take from, or -1.
    // Sized before the first loop starts, never after.
    std::vector<std::atomic<int>> stranded;
    std::atomic<int> strandedCount{0};
    // Written whenever the loops must look again at what their own sets
    // cannot tell them: listeners that joined the group, a stranded one, the
    // stop. Watched edge-triggered, so that each write wakes every loop once,
    // however long it has waited.
    Descriptor news;
    // Set by the server at the stop, before it shuts the listeners down:
    // from then on a failed accept is the stop's, and says nothing.
    std::atomic<bool> stopped{false};
    // The loops in a spell of failed waits; the first prints the one line.
    std::atomic<int> failingWaits{0};
};

// Starts up to `count` receive loops on tasks of their own, for the rest of
// the process, each with a listener of `claim`'s port kept in `shared`.
// The first loop alone accepts while it keeps up: one busy thread takes
// short connections faster than many that each sleep between two peers and
// must be woken. Once its queue of peers grows, or a peer streams, every
// listener joins the port's group for good; the kernel then spreads new
// connections over them, and each loop accepts its own. A loop serves the
// connections it accepts to their end on its own thread: a connection's
// accept, reads and close stay on one processor, and no loop waits for
// another's lock. Connections live on after the server stops accepting.
// Returns how many started (fewer when the system refused some), or, when
// none did, the cause of the last refusal.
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
