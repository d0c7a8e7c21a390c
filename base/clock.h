// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>

namespace loadgen {

// The program's one clock, for every deadline and every measured duration:
// monotonic, so that setting the wall clock moves neither.
using Clock = std::chrono::steady_clock;

}  // namespace loadgen
