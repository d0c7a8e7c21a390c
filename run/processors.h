// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace loadgen {

// The processors this process may run on (its affinity mask, so that a
// cpuset or CPUAffinity= counts), at least 1.
int64_t usableProcessors();

}  // namespace loadgen
