// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "base/result.h"

namespace loadgen {

// One peer in this many goes to the port's second listener while the
// port is steered; the rest go to the first. Its loop then looks at the
// first listener's queue (spreadIfBehind), so that a burst is seen
// within that many peers.
constexpr unsigned steeredSampleEvery = 64;

// Which listener of the port's group (SO_REUSEPORT) a new peer joins is
// the kernel's to choose, and a classic BPF program on the group chooses
// for it, by the listeners' order of listening. Each call is one
// setsockopt on any listener of the group; it replaces the group's
// program at once, for every peer that comes after it.

// Every peer to the first listener, but one in steeredSampleEvery, chosen
// at random, to the second. With a single listener, all go to it.
Result<void> steerToFirst(int listener);

// The kernel's own spread, by a hash of each peer's addresses: the
// program names no listener, and the kernel falls back to its hash.
Result<void> spreadEvenly(int listener);

}  // namespace loadgen
