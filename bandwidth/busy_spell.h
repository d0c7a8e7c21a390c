// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace loadgen {

// A loop's spell of rounds that each left peers waiting: when it began, by
// the clock and by the thread's own processor time.
struct BusySpell {
    int64_t sinceNs = -1;  // -1: no spell under way
    int64_t sinceProcessorNs = 0;
};

// One round of a loop: whether it left peers waiting, the clock's time and
// the thread's processor time (-1 where the system gives none).
struct Round {
    bool busy = false;
    int64_t nowNs = 0;
    int64_t processorNs = -1;
};

// The calling thread's processor time so far, or -1 where the system gives
// none.
int64_t threadProcessorNs();

// Notes `round` in `spell`, and says whether the thread, busy throughout a
// spell of at least `shortestNs`, ran for less than half of it: it waited
// for a processor more than it had one, so that other threads took the
// processor it needed to keep up.
bool starved(BusySpell& spell, const Round& round, int64_t shortestNs);

}  // namespace loadgen
