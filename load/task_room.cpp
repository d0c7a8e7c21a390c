// SPDX-License-Identifier: Apache-2.0
#include "load/task_room.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <utility>

#include "base/file.h"
#include "base/saturating.h"
#include "base/text.h"
#include "load/control_groups.h"

namespace loadgen {

namespace {

// The kernel hands out no pid below this once its counter has wrapped
// (kernel/pid.c, RESERVED_PIDS).
constexpr uint64_t reservedPids = 300;

// Capabilities that let a process exceed RLIMIT_NPROC (kernel/fork.c).
constexpr int capSysAdmin = 21;
constexpr int capSysResource = 24;

// A figure's file, or nothing where it cannot be read: the room is then
// not known, and the system's own refusal of a thread still says so.
std::optional<std::string> figureFile(const std::string& path) {
    Result<std::string> contents = readWholeFile(path);
    if (!contents.ok()) return std::nullopt;
    return std::move(contents.value());
}

// The tasks in use: the fourth field of /proc/loadavg, "running/total".
std::optional<uint64_t> tasksInUse(const std::optional<std::string>& loadavg) {
    if (!loadavg) return std::nullopt;
    std::istringstream fields(*loadavg);
    std::string one, five, fifteen, tasks;
    if (!(fields >> one >> five >> fifteen >> tasks)) return std::nullopt;
    const size_t slash = tasks.find('/');
    if (slash == std::string::npos) return std::nullopt;
    return numberIn(tasks.substr(slash + 1));
}

// Tasks left under a task limit with `used` taken, less what is kept:
// taken off one at a time, since their sum may pass what the type holds.
int64_t tasksUnder(uint64_t limit, uint64_t used, int64_t kept) {
    if (used >= limit) return 0;
    const uint64_t left = limit - used;
    const uint64_t keep = static_cast<uint64_t>(std::max<int64_t>(kept, 0));
    return left > keep ? static_cast<int64_t>(std::min<uint64_t>(left - keep, INT64_MAX)) : 0;
}

void keepLeast(std::optional<TaskRoom>& least, int64_t tasks, std::string limit) {
    if (!least || tasks < least->tasks) least = TaskRoom{tasks, std::move(limit)};
}

// Room under a table the machine or the user shares.
int64_t sharedRoom(uint64_t limit, uint64_t used, int64_t ownTasksToCome) {
    return tasksUnder(limit, used, saturatingSum(taskReserve(limit), ownTasksToCome));
}

void machineRoom(const TaskFigures& figures, int64_t ownTasksToCome, std::optional<TaskRoom>& least) {
    const std::optional<uint64_t> used = tasksInUse(figures.loadavg);
    if (!used) return;
    if (std::optional<uint64_t> pids = numberIn(figures.pidMax)) {
        const uint64_t handedOut = *pids > 2 * reservedPids ? *pids - reservedPids : *pids;
        keepLeast(least, sharedRoom(handedOut, *used, ownTasksToCome), "kernel.pid_max");
    }
    if (std::optional<uint64_t> threads = numberIn(figures.threadsMax)) {
        keepLeast(least, sharedRoom(*threads, *used, ownTasksToCome), "kernel.threads-max");
    }
}

void groupsRoom(const TaskFigures& figures, int64_t ownTasksToCome, std::optional<TaskRoom>& least) {
    if (!figures.ownGroups || !figures.mountinfo || !figures.read) return;
    for (const GroupDirectory& group : groupDirectories(*figures.ownGroups, *figures.mountinfo, "pids")) {
        std::optional<uint64_t> limit = numberIn(figures.read(group.path + "/pids.max"));
        std::optional<uint64_t> used = numberIn(figures.read(group.path + "/pids.current"));
        if (!limit || !used) continue;
        keepLeast(least, tasksUnder(*limit, *used, saturatingSum(groupTaskReserve(*limit), ownTasksToCome)),
                  "pids.max of " + group.path);
    }
}

// The effective capabilities of this process, from /proc/self/status.
bool hasCapability(const std::optional<std::string>& status, int capability) {
    if (!status) return false;
    return (numberAfter(*status, "CapEff:", 16).value_or(0) >> capability & 1) != 0;
}

// The threads of every process whose real user is `uid`, as RLIMIT_NPROC
// counts them. Inside a pid namespace /proc shows only its own processes,
// so the count may be low there; a thread start the system refuses still
// says so.
uint64_t tasksOfUser(uid_t uid) {
    uint64_t tasks = 0;
    // Closed on every way out, a thrown bad_alloc included.
    const std::unique_ptr<DIR, int (*)(DIR*)> processes(opendir("/proc"), closedir);
    if (!processes) return 0;
    while (dirent* entry = readdir(processes.get())) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        std::optional<std::string> status = figureFile(std::string("/proc/") + entry->d_name + "/status");
        if (!status || numberAfter(*status, "Uid:") != uid) continue;
        tasks += numberAfter(*status, "Threads:").value_or(1);
    }
    return tasks;
}

}  // namespace

int64_t taskReserve(uint64_t limit) { return static_cast<int64_t>(std::clamp<uint64_t>(limit / 16, 32, 512)); }

int64_t groupTaskReserve(uint64_t limit) { return static_cast<int64_t>(std::clamp<uint64_t>(limit / 16, 2, 512)); }

std::optional<TaskRoom> taskRoom(const TaskFigures& figures, int64_t ownTasksToCome) {
    std::optional<TaskRoom> least;
    machineRoom(figures, ownTasksToCome, least);
    groupsRoom(figures, ownTasksToCome, least);
    if (figures.userLimit && figures.userTasks) {
        keepLeast(least, sharedRoom(*figures.userLimit, *figures.userTasks, ownTasksToCome), "RLIMIT_NPROC");
    }
    return least;
}

TaskFigures readTaskFigures() {
    TaskFigures figures;
    figures.pidMax = figureFile("/proc/sys/kernel/pid_max");
    figures.threadsMax = figureFile("/proc/sys/kernel/threads-max");
    figures.loadavg = figureFile("/proc/loadavg");
    figures.ownGroups = figureFile("/proc/self/cgroup");
    figures.mountinfo = figureFile("/proc/self/mountinfo");
    figures.read = figureFile;
    rlimit limit{};
    const std::optional<std::string> status = figureFile("/proc/self/status");
    const bool exempt = getuid() == 0 || hasCapability(status, capSysAdmin) || hasCapability(status, capSysResource);
    if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && !exempt) {
        figures.userLimit = limit.rlim_cur;
        figures.userTasks = tasksOfUser(getuid());
    }
    return figures;
}

}  // namespace loadgen
