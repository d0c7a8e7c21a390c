// SPDX-License-Identifier: Apache-2.0
#include "load/cpu_worker.h"

#include <sched.h>

#include <cmath>

namespace loadgen {

double cpuStartValue(int64_t id) { return static_cast<double>(id + 1) * 0.0001; }

double cpuSteps(double x, int steps) {
    for (int step = 0; step < steps; ++step) {
        x = std::sin(x) * std::cos(x) + std::sqrt(x + 1.0);
    }
    return x;
}

double cpuBatch(double x) { return cpuSteps(x, cpuBatchSteps); }

void cpuWorker(StopSignal& stop, int64_t id, bool shareProcessors) {
    double x = cpuStartValue(id);
    while (!(shareProcessors ? stop.setIfDue() : stop.isSet())) {
        x = cpuBatch(x);
        // Nothing reads x; the empty asm claims to, so the batches stay. A
        // memory operand, unlike a register class, exists on every target.
        asm volatile("" : "+m"(x));
        if (shareProcessors) sched_yield();
    }
}

}  // namespace loadgen
