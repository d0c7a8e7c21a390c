// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/descriptor.h"

namespace loadgen::testing {

// A port's group of listeners on 127.0.0.1 (SO_REUSEPORT), each listening
// with room for `backlog` peers and none accepting: what each queue holds
// shows where the kernel sent each peer. `port` is the one the system
// chose. Fewer than `count` where one could not be made.
std::vector<Descriptor> listenerGroup(size_t count, int backlog, int& port);

// Dials `count` peers to 127.0.0.1:`port`, kept in `peers`; false once one
// could not connect.
bool dialPeers(int port, int count, std::vector<Descriptor>& peers);

// The peers waiting in `listener`'s queue, as TCP_INFO gives it.
uint32_t queuedOn(int listener);

// The peers waiting in all the queues of `listeners`.
size_t queuedOnAll(const std::vector<Descriptor>& listeners);

// Waits until the queues of `listeners` hold `peers`, for at most 5 s:
// connect returns before the kernel queues the peer's last ACK, which a
// busy machine may leave for later.
void settle(const std::vector<Descriptor>& listeners, size_t peers);

}  // namespace loadgen::testing
