// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace loadgen {

// How many more tasks (threads) the process may start and still leave every
// task limit above it room for others: the least room, and the limit that
// gives it.
struct TaskRoom {
    int64_t tasks = 0;
    std::string limit;  // "kernel.pid_max", "pids.max of /sys/fs/cgroup/...", "RLIMIT_NPROC"
};

// What the rule reads, injected so that tests can give any machine. Each
// figure is nothing where it is not known.
struct TaskFigures {
    std::optional<std::string> pidMax;      // /proc/sys/kernel/pid_max
    std::optional<std::string> threadsMax;  // /proc/sys/kernel/threads-max
    std::optional<std::string> loadavg;     // /proc/loadavg: its fourth field counts every task
    std::optional<std::string> ownGroups;   // /proc/self/cgroup
    std::optional<std::string> mountinfo;   // /proc/self/mountinfo
    // A control group's file, or nothing.
    std::function<std::optional<std::string>(const std::string& path)> read;
    // RLIMIT_NPROC where it applies to the process: nothing when unlimited
    // or when the process may exceed it (root, CAP_SYS_ADMIN or
    // CAP_SYS_RESOURCE).
    std::optional<uint64_t> userLimit;
    std::optional<uint64_t> userTasks;  // the tasks of the process's real user
};

// A table that the whole machine or user shares needs room beyond ours
// for a login, a shell and a monitoring probe: hundreds, not one. So it
// keeps 1/16 of itself, at least 32 and at most 512: a machine's table of
// 32,768 keeps 512, a user's limit of 1,000 keeps 62.
int64_t taskReserve(uint64_t limit);

// A pids group is a unit's, a container's or a pod's own, sized for what
// runs there. Beside the load it needs room for what an operator runs into
// it (a shell and its command, from kubectl exec or systemd's own ExecStop)
// and, where it is large, for the group's other programs: 1/16 of itself,
// at least 2 and at most 512. A unit's TasksMax=100 keeps 6, a group of 16
// keeps 2, one of 4,096 keeps 256.
int64_t groupTaskReserve(uint64_t limit);

// The least room of the machine's task table (the smaller of
// kernel.pid_max, less the 300 pids the kernel never hands out again once
// its counter has wrapped, and kernel.threads-max, less the tasks in use),
// of every pids group from the process's own up to the top (v1 and v2),
// and of RLIMIT_NPROC; each less its reserve and less `ownTasksToCome`,
// the tasks this process starts after the ones being counted (its timer,
// its memory worker, its receive loops). Nothing where no figure is
// known. A figure that cannot be read leaves its limit out: unlike a
// block of memory, a task beyond a limit is refused by the system itself
// (pthread_create's EAGAIN), never killed, so the rule spares the others,
// and a thread start that fails remains the last word.
std::optional<TaskRoom> taskRoom(const TaskFigures& figures, int64_t ownTasksToCome);

// The figures of this process and machine.
TaskFigures readTaskFigures();

}  // namespace loadgen
