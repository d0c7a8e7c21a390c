// SPDX-License-Identifier: Apache-2.0
#include "load/task_room.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace loadgen {
namespace {

TEST(TaskRoom, EachLimitKeepsASixteenthOfItselfWithinBounds) {
    EXPECT_EQ(taskReserve(64), 32);
    EXPECT_EQ(taskReserve(4096), 256);
    EXPECT_EQ(taskReserve(32768), 512);
    EXPECT_EQ(taskReserve(4194304), 512);
    // A group's own limit is sized for what runs in it.
    EXPECT_EQ(groupTaskReserve(16), 2);
    EXPECT_EQ(groupTaskReserve(40), 2);
    EXPECT_EQ(groupTaskReserve(100), 6);
    EXPECT_EQ(groupTaskReserve(4096), 256);
    EXPECT_EQ(groupTaskReserve(4194304), 512);
}

const char* const v2Only = "0::/a/b\n";
const char* const v1AndV2 = "12:pids:/x\n3:memory:/m\n0::/a/b\n";
const char* const mounts =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n"
    "40 25 0:30 / /sys/fs/cgroup/pids rw,nosuid - cgroup cgroup rw,pids\n";

// A machine of 32,768 pids with 1,000 tasks in use, groups as `files` say.
TaskFigures machine(std::map<std::string, std::string> files, const char* ownGroups = v2Only) {
    TaskFigures figures;
    figures.pidMax = "32768\n";
    figures.threadsMax = "190000\n";
    figures.loadavg = "0.50 0.40 0.30 3/1000 12345\n";
    figures.ownGroups = ownGroups;
    figures.mountinfo = mounts;
    figures.read = [files = std::move(files)](const std::string& path) -> std::optional<std::string> {
        auto found = files.find(path);
        if (found == files.end()) return std::nullopt;
        return found->second;
    };
    return figures;
}

TEST(TaskRoom, TheLeastRoomOfEveryLimitWithItsName) {
    struct Case {
        const char* what;
        TaskFigures figures;
        std::optional<int64_t> tasks;
        std::string limit;
    };
    TaskFigures nothingKnown;
    TaskFigures fewThreads = machine({});
    fewThreads.threadsMax = "2000\n";
    TaskFigures unreadableTable = machine({});
    unreadableTable.loadavg = std::nullopt;
    TaskFigures userLimited = machine({});
    userLimited.userLimit = 1000;
    userLimited.userTasks = 200;
    TaskFigures userAtItsLimit = machine({});
    userAtItsLimit.userLimit = 100;
    userAtItsLimit.userTasks = 150;
    const std::vector<Case> cases = {
        {"nothing known", nothingKnown, std::nullopt, ""},
        // 32,768 less the 300 never reused, the 1,000 in use and 512 kept.
        {"the machine's pid table", machine({}), 30956, "kernel.pid_max"},
        {"threads-max below pid_max", fewThreads, 2000 - 1000 - 125, "kernel.threads-max"},
        {"a group without a limit",
         machine({{"/sys/fs/cgroup/a/b/pids.max", "max\n"}, {"/sys/fs/cgroup/a/b/pids.current", "10\n"}}), 30956,
         "kernel.pid_max"},
        {"the group's own limit",
         machine({{"/sys/fs/cgroup/a/b/pids.max", "4096\n"}, {"/sys/fs/cgroup/a/b/pids.current", "96\n"}}),
         4096 - 96 - 256, "pids.max of /sys/fs/cgroup/a/b"},
        {"a parent's limit is smaller",
         machine({{"/sys/fs/cgroup/a/b/pids.max", "4096\n"},
                  {"/sys/fs/cgroup/a/b/pids.current", "96\n"},
                  {"/sys/fs/cgroup/a/pids.max", "1000\n"},
                  {"/sys/fs/cgroup/a/pids.current", "900\n"}}),
         1000 - 900 - 62, "pids.max of /sys/fs/cgroup/a"},
        {"a v1 pids group",
         machine({{"/sys/fs/cgroup/pids/x/pids.max", "640\n"}, {"/sys/fs/cgroup/pids/x/pids.current", "8\n"}}, v1AndV2),
         640 - 8 - 40, "pids.max of /sys/fs/cgroup/pids/x"},
        {"a group already over its room",
         machine({{"/sys/fs/cgroup/a/b/pids.max", "64\n"}, {"/sys/fs/cgroup/a/b/pids.current", "60\n"}}), 0,
         "pids.max of /sys/fs/cgroup/a/b"},
        {"a group file that cannot be read is left out", machine({{"/sys/fs/cgroup/a/b/pids.max", "64\n"}}), 30956,
         "kernel.pid_max"},
        {"no task count: the table is left out", unreadableTable, std::nullopt, ""},
        {"the user's limit", userLimited, 1000 - 200 - 62, "RLIMIT_NPROC"},
        {"a user already over it", userAtItsLimit, 0, "RLIMIT_NPROC"},
        // A unit's own small groups: the load fits beside the program and
        // a probe, as an operator who sized the group for it expects.
        {"a unit's TasksMax=100",
         machine({{"/sys/fs/cgroup/a/b/pids.max", "100\n"}, {"/sys/fs/cgroup/a/b/pids.current", "2\n"}}), 100 - 2 - 6,
         "pids.max of /sys/fs/cgroup/a/b"},
        {"a group of 40",
         machine({{"/sys/fs/cgroup/a/b/pids.max", "40\n"}, {"/sys/fs/cgroup/a/b/pids.current", "2\n"}}), 40 - 2 - 2,
         "pids.max of /sys/fs/cgroup/a/b"},
        {"a group of 16",
         machine({{"/sys/fs/cgroup/a/b/pids.max", "16\n"}, {"/sys/fs/cgroup/a/b/pids.current", "2\n"}}), 16 - 2 - 2,
         "pids.max of /sys/fs/cgroup/a/b"},
        {"a count near the largest leaves no room rather than wrapping",
         machine({{"/sys/fs/cgroup/a/b/pids.max", "18446744073709551615\n"},
                  {"/sys/fs/cgroup/a/b/pids.current", "18446744073709551610\n"}}),
         0, "pids.max of /sys/fs/cgroup/a/b"},
    };
    for (const Case& c : cases) {
        std::optional<TaskRoom> room = taskRoom(c.figures, 0);
        ASSERT_EQ(room.has_value(), c.tasks.has_value()) << c.what;
        if (!room) continue;
        EXPECT_EQ(room->tasks, *c.tasks) << c.what;
        EXPECT_EQ(room->limit, c.limit) << c.what;
    }
}

// The tasks the program starts after its CPU workers come out of every
// limit's room, the shared tables' and the groups' alike.
TEST(TaskRoom, TheProgramsOwnLaterTasksComeOutOfEveryRoom) {
    const std::vector<TaskFigures> figures = {
        machine({}),
        machine({{"/sys/fs/cgroup/a/b/pids.max", "16\n"}, {"/sys/fs/cgroup/a/b/pids.current", "2\n"}}),
        machine({{"/sys/fs/cgroup/a/b/pids.max", "4096\n"}, {"/sys/fs/cgroup/a/b/pids.current", "96\n"}}),
    };
    for (const TaskFigures& machineFigures : figures) {
        const std::optional<TaskRoom> alone = taskRoom(machineFigures, 0);
        const std::optional<TaskRoom> withLoops = taskRoom(machineFigures, 9);
        ASSERT_TRUE(alone && withLoops);
        EXPECT_EQ(withLoops->tasks, alone->tasks - 9) << alone->limit;
        EXPECT_EQ(withLoops->limit, alone->limit);
    }
    TaskFigures fullGroup =
        machine({{"/sys/fs/cgroup/a/b/pids.max", "16\n"}, {"/sys/fs/cgroup/a/b/pids.current", "2\n"}});
    EXPECT_EQ(taskRoom(fullGroup, 20)->tasks, 0);
    // As many later tasks as the count holds: the reserve beside them does
    // not overflow, and leaves no room.
    for (const TaskFigures& machineFigures : figures) {
        EXPECT_EQ(taskRoom(machineFigures, std::numeric_limits<int64_t>::max())->tasks, 0);
    }
}

TEST(TaskRoom, ThisMachinesFiguresGiveARoom) {
    // /proc is there on any host the suite runs on: the table at least.
    std::optional<TaskRoom> room = taskRoom(readTaskFigures(), 0);
    ASSERT_TRUE(room.has_value());
    EXPECT_GE(room->tasks, 0);
    EXPECT_FALSE(room->limit.empty());
}

}  // namespace
}  // namespace loadgen
