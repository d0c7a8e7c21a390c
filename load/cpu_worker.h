// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

#include "run/stop_signal.h"

namespace loadgen {

constexpr int cpuBatchSteps = 1000;

// (id + 1) formed as an integer, then scaled, so each worker starts apart.
double cpuStartValue(int64_t id);

// `steps` steps of the recurrence x = sin(x) * cos(x) + sqrt(x + 1), each
// product and sum rounded on its own.
double cpuSteps(double x, int steps);

// One batch: cpuBatchSteps steps.
double cpuBatch(double x);

// Keeps one processor busy until `stop` is set, looking at it only between
// batches. With more workers than processors (`shareProcessors`), each
// worker hands the processor on after each batch, and sets `stop` itself
// once its deadline has passed:
// - The scheduler would otherwise run each worker for a whole time slice,
//   so with thousands of them every worker's turn to see the stop comes
//   seconds late.
// - A thread that wakes among N runnable ones on P processors can wait
//   long for its turn: the scheduler places it in virtual time by what it
//   owes, and virtual time then runs P/N as fast as real time. The timer's
//   own thread was seen to set the stop half a minute after a one-second
//   run's end (30,000 workers on 2 processors). A worker that has the
//   processor keeps the deadline within a batch; the yield is a system
//   call each batch anyway, so the clock read beside it costs nothing.
void cpuWorker(StopSignal& stop, int64_t id, bool shareProcessors = false);

}  // namespace loadgen
