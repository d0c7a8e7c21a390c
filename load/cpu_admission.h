// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "load/task_room.h"

namespace loadgen {

// What each CPU worker's thread costs the memory control group: its
// kernel stack (16 KiB), the kernel's task structures and the pages of its
// own stack it touches. 2,000 workers took 31 KiB each here; half as much
// again covers other architectures and kernels.
constexpr uint64_t workerThreadBytes = uint64_t{48} << 10;

// How many of the CPU workers asked for may start, and why not all.
struct [[nodiscard]] WorkersThatFit {
    int64_t count;
    Result<void> whyNotAll;  // what kept the rest out, where some were
};

// Of `cpu` workers, those whose threads `room` (availableMemoryBytes())
// holds: beyond it the OOM killer would end the whole run without a line.
// All of them where no figure is known (noKnownLimit); none where a limit could not be
// read. And no more than `tasks` (taskRoom()) leaves room for: a task
// table that is full fails every other process of the machine, the
// group or the user, not only ours.
WorkersThatFit cpuWorkersThatFit(int64_t cpu, const Result<uint64_t>& room, const std::optional<TaskRoom>& tasks);

}  // namespace loadgen
