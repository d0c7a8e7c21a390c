// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/descriptor.h"

namespace loadgen {

// The most bytes one connection may have dropped per wake-up before the
// other ready connections of its loop get their turn; what is left waits
// for the loop's next round. It is dropped with one recv: with MSG_TRUNC
// the kernel discards the bytes instead of copying them, so the size of a
// call costs nothing, and fewer calls leave more of the processor to the
// streams. It is also the size of each loop's one buffer, which the kernel
// is only ever told about and never writes.
constexpr size_t receiveBudgetBytes = 256 * 1024;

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
int handToLoop(const ReceiveLoop& loop, Descriptor connection);

// Drops what one wake-up allows from a non-blocking connection, with
// `buffer` of receiveBudgetBytes as the place the kernel is told about.
// Returns false once the stream has ended or failed.
bool connectionHandler(int connection, char* buffer);

}  // namespace loadgen
