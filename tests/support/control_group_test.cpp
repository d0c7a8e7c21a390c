// SPDX-License-Identifier: Apache-2.0
// The control groups the tests make: each is there while a test holds it,
// and no test run removes another's, not even from a pid namespace where
// the other's process cannot be seen (the suite of a fresh chroot beside
// the host's).

#include "support/control_group.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>

namespace loadgen::testing {
namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string ownExecutable() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : "";
}

TEST(ControlGroupSupport, AGroupIsThereWhileHeldAndGoneAfter) {
    std::string whyNot, directory;
    {
        std::unique_ptr<ControlGroup> group = ControlGroup::make(Controller::memory, 64 << 20, whyNot);
        if (!group) GTEST_SKIP() << whyNot;
        directory = group->directory;
        EXPECT_TRUE(exists(directory + "/cgroup.procs")) << directory;
        EXPECT_EQ(group->runShell("true").exitCode, 0);
    }
    EXPECT_FALSE(exists(directory)) << directory;
}

// The test above, run in a pid namespace of its own, makes a group, and
// with it looks for groups whose makers are gone. The group held here,
// empty as between two runs, stays: its maker's id means nothing there.
TEST(ControlGroupSupport, ARunInAnotherPidNamespaceLeavesThisOnesGroupAlone) {
    std::string whyNot;
    std::unique_ptr<ControlGroup> held = ControlGroup::make(Controller::memory, 64 << 20, whyNot);
    if (!held) GTEST_SKIP() << whyNot;
    SpawnOptions unshare;
    unshare.program = "/usr/bin/unshare";
    std::vector<std::string> arguments = {"--pid", "--fork", "--mount-proc"};
    for (const std::string& word : emulatorWords()) arguments.push_back(word);
    arguments.insert(arguments.end(),
                     {ownExecutable(), "--gtest_filter=ControlGroupSupport.AGroupIsThereWhileHeldAndGoneAfter"});
    ChildResult other = runProgram(arguments, unshare, 60s);
    if (other.exitCode != 0 && other.err.find("unshare failed") != std::string::npos) {
        GTEST_SKIP() << "no pid namespace can be made here: " << other.err;
    }
    ASSERT_EQ(other.exitCode, 0) << other.out << other.err;
    ASSERT_NE(other.out.find("[  PASSED  ] 1 test."), std::string::npos) << other.out;
    ASSERT_EQ(other.out.find("SKIPPED"), std::string::npos) << other.out;
    EXPECT_TRUE(exists(held->directory + "/cgroup.procs")) << held->directory;
    EXPECT_EQ(held->runShell("true").exitCode, 0);
}

}  // namespace
}  // namespace loadgen::testing
