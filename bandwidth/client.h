// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "run/stop_signal.h"

namespace loadgen {

constexpr size_t sendBufferBytes = 65536;

// Streams zero bytes to `addr` until `stop` is set, then prints the rate
// of what the server had received by the stop, as its acknowledgements
// show. A connect or a write still held up at the stop is given up, so the
// run ends at its deadline. Returns false after it printed a failure line.
[[nodiscard]] bool startClient(const std::string& addr, StopSignal& stop);

// The tasks a client run takes: the one that calls startClient, and the
// one its name's lookup may start.
constexpr int64_t clientTasks = 2;

}  // namespace loadgen
