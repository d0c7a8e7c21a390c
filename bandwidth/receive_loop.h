// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bandwidth/accepting.h"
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

// Starts up to `count` receive loops on tasks of their own, for the rest of
// the process, each with a listener of `claim`'s port kept in `shared`,
// all listening before the first loop runs. A loop serves the peers it
// accepts (bandwidth/accepting.h says how) until they end, on its own
// thread, also after the server stops accepting. Returns how many loops
// started (fewer when the system refused some), or, when none did, the
// cause of the last refusal; then nothing is left listening.
Result<int64_t> startReceiveLoops(int64_t count, const PortClaim& claim, const std::shared_ptr<ReceiverShared>& shared);

// Drops what one wake-up allows from a non-blocking connection, with
// `buffer` of receiveBufferBytes as the place the kernel is told about.
// Returns the bytes dropped (0 when none waited), or -1 once the stream
// has ended or failed.
ssize_t dropReceived(int connection, char* buffer);

// The same, true while the stream goes on.
bool connectionHandler(int connection, char* buffer);

}  // namespace loadgen
