// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace loadgen {

constexpr size_t receiveBufferBytes = 65536;

// The most bytes one connection may have dropped per wake-up before the
// other ready connections of its loop get their turn; what is left waits
// for the loop's next round.
constexpr size_t receiveBudgetBytes = 4 * receiveBufferBytes;

// One event loop that receives and drops the streams of the connections
// handed to it. Each loop runs on a task of its own for the rest of the
// process, so the descriptors here belong to it and are never closed from
// outside; connections live on after the server stops accepting.
struct ReceiveLoop {
    int events = -1;  // the loop's epoll descriptor
};

// Starts up to `count` loops; fewer when the system refuses some, with the
// last refusal's error number in `lastError`.
std::vector<ReceiveLoop> startReceiveLoops(int64_t count, int& lastError);

// Hands a non-blocking connection to `loop`, which closes it when its
// stream ends or fails. Returns 0, or the error number when the loop
// cannot watch it; the connection is then closed here.
int handToLoop(const ReceiveLoop& loop, int connection);

// Drops what one wake-up allows from a non-blocking connection, with
// `buffer` of receiveBufferBytes as the place the kernel is told to put
// it. Returns false once the stream has ended or failed.
bool connectionHandler(int connection, char* buffer);

// The processors this process may run on (its affinity mask), at least 1.
int64_t usableProcessors();

}  // namespace loadgen
