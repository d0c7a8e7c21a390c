// SPDX-License-Identifier: Apache-2.0
#include "load/cpu_admission.h"
#include "load/memory_headroom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loadgen {
namespace {

// Memory room alone decides here. The count is the number of whole workerThreadBytes in the room,
// capped at the number asked for: one byte short of four gives 3, and 64 MiB gives 1365, which
// holds only while workerThreadBytes lies between 49,129 and 49,164.
TEST(CpuAdmission, StartsTheWorkersWhoseThreadsTheRoomHolds) {
    struct Case {
        const char* what;
        int64_t cpu;
        // A Failure here is not the same as noKnownLimit: an unreadable limit admits no worker and
        // passes its own message on, while an unknown one admits all 5000.
        Result<uint64_t> room;
        int64_t count;
        std::string whyNotAll;
    };
    const std::vector<Case> cases = {
        {"no figure known", 5000, noKnownLimit, 5000, ""},
        {"room for exactly all", 4, uint64_t{4 * workerThreadBytes}, 4, ""},
        {"room for fewer", 5000, uint64_t{64ull << 20}, 1365, "cannot allocate memory"},
        {"one byte short of the last", 4, uint64_t{4 * workerThreadBytes - 1}, 3, "cannot allocate memory"},
        {"no room at all", 2, uint64_t{0}, 0, "cannot allocate memory"},
        {"a limit that cannot be read", 2, Failure{"cannot read /proc/self/cgroup: too many open files"}, 0,
         "cannot read /proc/self/cgroup: too many open files"},
    };
    for (const Case& c : cases) {
        WorkersThatFit fit = cpuWorkersThatFit(c.cpu, c.room, std::nullopt);
        EXPECT_EQ(fit.count, c.count) << c.what;
        // Read on success too, so error() has to compare equal to an empty string when all workers
        // fit.
        EXPECT_EQ(fit.whyNotAll.error(), c.whyNotAll) << c.what;
        EXPECT_EQ(fit.whyNotAll.ok(), c.whyNotAll.empty()) << c.what;
    }
}

TEST(CpuAdmission, TheLeastOfTheMemoryAndTheTaskRoomDecides) {
    struct Case {
        const char* what;
        // nullopt leaves the decision to memory, whereas a TaskRoom of 0 admits nobody.
        std::optional<TaskRoom> tasks;
        int64_t count;
        std::string whyNotAll;
    };
    const Result<uint64_t> memoryFor100 = uint64_t{100 * workerThreadBytes};
    // The reason names whichever room is smaller. At a tie, 100 against 100, memory is named, so
    // the task limit is blamed only when strictly lower.
    const std::vector<Case> cases = {
        {"no task figure", std::nullopt, 100, "cannot allocate memory"},
        {"room for more tasks than memory", TaskRoom{500, "kernel.pid_max"}, 100, "cannot allocate memory"},
        {"room for as many tasks as memory", TaskRoom{100, "kernel.pid_max"}, 100, "cannot allocate memory"},
        {"fewer tasks than memory", TaskRoom{40, "RLIMIT_NPROC"}, 40, "no room for more tasks under RLIMIT_NPROC"},
        {"none", TaskRoom{0, "pids.max of /sys/fs/cgroup/a"}, 0,
         "no room for more tasks under pids.max of /sys/fs/cgroup/a"},
    };
    for (const Case& c : cases) {
        // Of 1,000 asked for, the memory holds 100.
        WorkersThatFit fit = cpuWorkersThatFit(1000, memoryFor100, c.tasks);
        EXPECT_EQ(fit.count, c.count) << c.what;
        EXPECT_EQ(fit.whyNotAll.error(), c.whyNotAll) << c.what;
        // Success must mean that all 1,000 fit, which no row here reaches.
        EXPECT_EQ(fit.whyNotAll.ok(), c.whyNotAll.empty()) << c.what;
    }
}

}  // namespace
}  // namespace loadgen
