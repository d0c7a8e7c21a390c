// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/busy_spell.h"

#include <time.h>

namespace loadgen {

int64_t threadProcessorNs() {
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return -1;
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool starved(BusySpell& spell, const Round& round, int64_t shortestNs) {
    if (!round.busy || round.processorNs < 0) {
        spell.sinceNs = -1;
        return false;
    }
    if (spell.sinceNs < 0) {
        spell = {round.nowNs, round.processorNs};
        return false;
    }
    const int64_t lasted = round.nowNs - spell.sinceNs;
    return lasted >= shortestNs && 2 * (round.processorNs - spell.sinceProcessorNs) < lasted;
}

}  // namespace loadgen
