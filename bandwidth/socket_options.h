// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace loadgen {

// No-delay on; keep-alive probing after 15 s idle, every 15 s, giving up
// after 9 unanswered probes. Options the system refuses are left as they are.
void applyConnectionOptions(int fd);

}  // namespace loadgen
