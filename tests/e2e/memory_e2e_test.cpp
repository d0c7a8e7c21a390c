// SPDX-License-Identifier: Apache-2.0
// The memory load seen from outside: its line, its resident size, its
// refusals.

#include <gtest/gtest.h>

#include <thread>

#include "support/child_process.h"
#include "support/control_group.h"
#include "support/expected_output.h"
#include "support/summary.h"
#include "support/timing.h"

namespace loadgen::testing {
namespace {

TEST(MemoryEndToEnd, HoldsTheRequestedSizeResidentUntilTheEnd) {
    // An emulator fills the block several times slower: the run lasts
    // long enough for the fill to finish well before its end.
    const int seconds = emulated ? 6 : 2;
    Child child({"-mem", "100", "-dur", std::to_string(seconds)});
    ASSERT_TRUE(child.waitForOutput("内存已分配 100 MB\n", slack)) << child.out;
    long resident = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(seconds * 1000 - 500);
    while (std::chrono::steady_clock::now() < deadline && resident < (100L << 20)) {
        resident = residentBytes(child.pid);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(resident, 100L << 20);
    ChildResult result = child.finish();
    EXPECT_EQ(result.exitCode, 0);
    std::string reports;
    for (int second = 1; second < seconds; ++second) reports += progress(second);
    EXPECT_TRUE(
        matchedThenSummary(result, "内存已分配 100 MB\n" + reports + optional(progress(seconds)), lasts(seconds)));
}

TEST(MemoryEndToEnd, SizesThatCannotBeHeldPrintOneLineAndTheRunGoesOn) {
    struct Case {
        std::string mb;
        std::string failure;  // empty: the line must only start with "Memory error: "
    };
    const Case cases[] = {
        {"8796093022208", "Memory error: allocate 8796093022208 MB: size out of range\n"},
        {"9223372036854775807", "Memory error: allocate 9223372036854775807 MB: size out of range\n"},
        {"8796093022207", ""},  // fits in 64 bits, not in this machine
        {"1000000", ""},
    };
    for (const Case& c : cases) {
        ChildResult result = runProgram({"-mem", c.mb, "-dur", "30"});
        EXPECT_EQ(result.exitCode, 0);
        std::string head = "内存已分配 " + c.mb + " MB\n";
        ASSERT_EQ(result.out.rfind(head, 0), 0u) << result.out;
        std::string rest = result.out.substr(head.size());
        if (c.failure.empty()) {
            EXPECT_EQ(rest.rfind("Memory error: allocate " + c.mb + " MB: ", 0), 0u) << rest;
        } else {
            EXPECT_EQ(rest.rfind(c.failure, 0), 0u) << rest;
        }
        // One failure line, then the summary at once.
        std::string failureLine = rest.substr(0, rest.find('\n') + 1);
        EXPECT_TRUE(printedThenSummary(result, head + failureLine, endsAtOnce()));
    }
}

TEST(MemoryEndToEnd, AControlGroupsLimitCountsAsAvailableMemory) {
    std::string whyNot;
    std::unique_ptr<ControlGroup> group = ControlGroup::make(Controller::memory, 256 << 20, whyNot);
    if (!group) GTEST_SKIP() << whyNot;

    // More than the group may hold: refused with the group's headroom, and
    // the CPU load runs on to the end instead of the OOM killer ending all.
    ChildResult over = group->run({"-mem", "512", "-cpu", "1", "-dur", "1"});
    EXPECT_EQ(over.exitCode, 0) << "signal " << over.signal;
    EXPECT_TRUE(
        matchedThenSummary(over,
                           "CPU 压力已启动\n内存已分配 512 MB\n"
                           "Memory error: allocate 512 MB: cannot allocate memory \\((2[0-5][0-9]|1[0-9][0-9]) MB "
                           "available\\)\n" +
                               optional(progress(1)),
                           lasts(1)));

    // The group also pays for a sanitizer's shadow of the block, several
    // times its size under ThreadSanitizer.
    const std::string fits = instrumented ? "16" : "128";
    ChildResult within = group->run({"-mem", fits, "-cpu", "1", "-dur", "1"});
    EXPECT_EQ(within.exitCode, 0) << "signal " << within.signal;
    EXPECT_TRUE(
        matchedThenSummary(within, "CPU 压力已启动\n内存已分配 " + fits + " MB\n" + optional(progress(1)), lasts(1)));
}

}  // namespace
}  // namespace loadgen::testing
