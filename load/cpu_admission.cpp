// SPDX-License-Identifier: Apache-2.0
#include "load/cpu_admission.h"

#include <cerrno>

#include "base/system_error.h"

namespace loadgen {

namespace {

WorkersThatFit inMemory(int64_t cpu, const Result<uint64_t>& room) {
    if (!room.ok()) return {0, room.failed()};
    // Dividing the room avoids the overflow that multiplying `cpu` could bring. `cpu` must not be
    // negative, or the cast makes it huge.
    if (static_cast<uint64_t>(cpu) <= room.value() / workerThreadBytes) return {cpu, {}};
    return {static_cast<int64_t>(room.value() / workerThreadBytes), systemFailure(ENOMEM)};
}

}  // namespace

WorkersThatFit cpuWorkersThatFit(int64_t cpu, const Result<uint64_t>& room, const std::optional<TaskRoom>& tasks) {
    WorkersThatFit fit = inMemory(cpu, room);
    // The task limit replaces the result only when it is strictly tighter, so the reason given
    // belongs to the limit that binds.
    if (tasks && tasks->tasks < fit.count)
        fit = {tasks->tasks, Failure{"no room for more tasks under " + tasks->limit}};
    return fit;
}

}  // namespace loadgen
