// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

#include "run/stop_signal.h"

namespace loadgen {

// Listens on `port` of every local address (one dual-stack IPv6 socket
// where the system has IPv6, else an IPv4 one) until `stop` is set. One
// receive loop per usable processor accepts the connections and serves
// them until they end, past the stop. The started line names the bound
// port (the system's choice for port 0). Returns false after it printed a
// Listen error line; accept failures concern one peer each and leave it
// true.
[[nodiscard]] bool startServer(int64_t port, StopSignal& stop);

// The tasks a server run takes: the one that calls startServer, and its
// receive loops.
int64_t serverTasks();

}  // namespace loadgen
