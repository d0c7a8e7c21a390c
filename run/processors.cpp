// SPDX-License-Identifier: Apache-2.0
#include "run/processors.h"

#include <sched.h>
#include <unistd.h>

namespace loadgen {

int64_t usableProcessors() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 1;
}

}  // namespace loadgen
