// SPDX-License-Identifier: Apache-2.0
// The memory load seen from outside: its line, its resident size, its
// refusals.

#include <gtest/gtest.h>

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <thread>

#include "support/child_process.h"
#include "support/control_group.h"
#include "support/expected_output.h"
#include "support/summary.h"
#include "support/timing.h"

namespace loadgen::testing {
namespace {

TEST(MemoryEndToEnd, HoldsTheRequestedSizeResidentUntilTheEnd) {
    // A fill still running at the deadline stops there, so the run must
    // outlast the fill on a slow machine: an emulator or a busy host fills
    // 100 MB in seconds, not milliseconds. The test waits for the fill for
    // as long as the run lasts, then sees it still held.
    const int seconds = emulated ? 20 : 10;
    Child child({"-mem", "100", "-dur", std::to_string(seconds)});
    ASSERT_TRUE(child.waitForOutput(memoryAllocated("100"), slack)) << child.out;
    const auto started = std::chrono::steady_clock::now();
    // The run began a little before its first line: a second less, so
    // that the child is still there for the last look.
    const auto runEnd = started + std::chrono::seconds(seconds - 1);
    long resident = 0;
    while (std::chrono::steady_clock::now() < runEnd && resident < (100L << 20)) {
        resident = residentBytes(child.pid);
        std::this_thread::sleep_for(20ms);
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_GE(resident, 100L << 20) << "after " << waited.count() << " ms";
    // Held, not filled and let go: a second look a moment later.
    std::this_thread::sleep_for(200ms);
    if (std::chrono::steady_clock::now() < runEnd) {
        EXPECT_GE(residentBytes(child.pid), 100L << 20);
    }
    ChildResult result = child.finish();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(matchedThenSummary(result, memoryAllocated("100") + anyProgress, lasts(seconds)));
    EXPECT_TRUE(progressCountsUp(result));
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
        EXPECT_EQ(result.exitCode, 1);
        std::string head = memoryAllocated(c.mb);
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
    EXPECT_EQ(over.exitCode, 1) << "signal " << over.signal;
    EXPECT_TRUE(matchedThenSummary(over, refusedUnderA256MiBLimit + optional(progress(1)), lasts(1)));

    // The group also pays for a sanitizer's shadow of the block, several
    // times its size under ThreadSanitizer.
    const std::string fits = instrumented ? "16" : "128";
    ChildResult within = group->run({"-mem", fits, "-cpu", "1", "-dur", "1"});
    EXPECT_EQ(within.exitCode, 0) << "signal " << within.signal;
    EXPECT_TRUE(matchedThenSummary(within, cpuStarted + memoryAllocated(fits) + optional(progress(1)), lasts(1)));
}

constexpr const char* shadowReason = "a sanitizer's shadow of the block is charged to the group beside it";

// Usage moves a little between a probe and the run after it: a block this
// many MB below the figure a refusal named must be held; the figure itself
// may be refused, with its line.
constexpr int64_t usageDriftMb = 2;

// The figure a refusal names: "(N MB available)".
std::optional<int64_t> availableFigure(const std::string& out) {
    std::smatch found;
    if (!std::regex_search(out, found, std::regex("\\(([0-9]+) MB available\\)"))) return std::nullopt;
    return std::stoll(found[1]);
}

TEST(MemoryEndToEnd, WhatARefusalCallsAvailableCanBeFilled) {
    if (instrumented) GTEST_SKIP() << shadowReason;
    if (emulated) GTEST_SKIP() << "the emulator's own memory is charged to the group beside the program's";
    std::string whyNot;
    std::unique_ptr<ControlGroup> group = ControlGroup::make(Controller::memory, 200 << 20, whyNot);
    if (!group) GTEST_SKIP() << whyNot;
    ChildResult probe = group->run({"-mem", "100000", "-dur", "0"});
    std::optional<int64_t> available = availableFigure(probe.out);
    ASSERT_TRUE(available) << probe.out;
    ASSERT_GT(*available, 100);
    ASSERT_LE(*available, 200);
    // At the boundary and just below, alone and beside CPU workers (their
    // threads start after the check): the OOM killer ends none of them.
    for (int64_t below = 0; below <= usageDriftMb; ++below) {
        const std::string mb = std::to_string(*available - below);
        for (bool withCpu : {false, true}) {
            std::vector<std::string> arguments = {"-mem", mb, "-dur", "1"};
            if (withCpu) arguments.insert(arguments.end(), {"-cpu", "2"});
            ChildResult result = group->run(arguments);
            const std::string context = mb + (withCpu ? " MB with CPU workers" : " MB") + ": " + result.out;
            EXPECT_EQ(result.signal, 0) << context;
            bool refused = result.out.find("Memory error:") != std::string::npos;
            EXPECT_EQ(result.exitCode, refused ? 1 : 0) << context;
            if (below == usageDriftMb) {
                EXPECT_FALSE(refused) << context;
            }
        }
    }
}

// A file of `mb` MiB written (and read `reads` times more, which moves
// its pages to the active list) from inside `group`, so that its page
// cache is charged there; on a disk, not tmpfs, whose pages are no file
// cache. Removed when it goes.
struct CachedFile {
    CachedFile(const ControlGroup& group, int mb, int reads) {
        char pattern[] = "/var/tmp/loadgen-cache-XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        path = pattern;
        std::string script =
            "dd if=/dev/zero of=" + path + " bs=1M count=" + std::to_string(mb) + " conv=fsync 2>/dev/null";
        for (int i = 0; i < reads; ++i) script += " && cat " + path + " >/dev/null";
        if (fd >= 0) written = group.runShell(script);
    }
    ~CachedFile() { unlink(path.c_str()); }
    CachedFile(const CachedFile&) = delete;
    CachedFile& operator=(const CachedFile&) = delete;

    std::string path;
    ChildResult written;  // the shell's; exit code -1 when no file could be made
};

TEST(MemoryEndToEnd, ReclaimablePageCacheOfTheGroupCountsAsFree) {
    if (instrumented) GTEST_SKIP() << shadowReason;
    std::string whyNot;
    std::unique_ptr<ControlGroup> group = ControlGroup::make(Controller::memory, 200 << 20, whyNot);
    if (!group) GTEST_SKIP() << whyNot;
    // 150 MB of clean cache charged to the group; the kernel drops it for
    // a new block.
    CachedFile cache(*group, 150, 0);
    ChildResult result = group->run({"-mem", "100", "-dur", "1"});
    ASSERT_EQ(cache.written.exitCode, 0) << cache.written.err;
    EXPECT_EQ(result.exitCode, 0) << "signal " << result.signal << ": " << result.out;
    EXPECT_TRUE(matchedThenSummary(result, memoryAllocated("100") + optional(progress(1)), lasts(1)));
}

// Cache read twice is on the active list, which the kernel also drops
// before it fails a charge: counted as used, it once made a block that
// another program fills in the same group look like more than there was.
TEST(MemoryEndToEnd, ActivePageCacheOfTheGroupCountsAsFreeToo) {
    if (instrumented) GTEST_SKIP() << shadowReason;
    if (emulated) GTEST_SKIP() << "the emulator's own memory is charged to the group beside the program's";
    std::string whyNot;
    std::unique_ptr<ControlGroup> group = ControlGroup::make(Controller::memory, 200 << 20, whyNot);
    if (!group) GTEST_SKIP() << whyNot;
    CachedFile cache(*group, 120, 3);
    ChildResult probe = group->run({"-mem", "100000", "-dur", "0"});
    std::optional<int64_t> available = availableFigure(probe.out);
    std::vector<ChildResult> runs;
    if (available) {
        // The figure is fillable (but for the usage's drift), and so is the
        // block the old count refused.
        for (int64_t mb : {*available - usageDriftMb, int64_t{150}})
            runs.push_back(group->run({"-mem", std::to_string(mb), "-dur", "1"}));
    }
    ASSERT_EQ(cache.written.exitCode, 0) << cache.written.err;
    ASSERT_TRUE(available) << probe.out;
    EXPECT_GE(*available, 150) << "the active cache counted as used";
    EXPECT_LE(*available, 200);
    for (const ChildResult& result : runs) {
        EXPECT_EQ(result.exitCode, 0) << "signal " << result.signal << ": " << result.out;
        EXPECT_TRUE(matchedThenSummary(result, memoryAllocated("[0-9]+") + optional(progress(1)), lasts(1)));
    }
}

// Under an address-space limit the figure is the room under it, and that
// room can be mapped and filled, alone and beside a CPU worker (whose
// stack is mapped before the check): mmap once refused what the check let
// by.
TEST(MemoryEndToEnd, TheAddressSpaceLimitIsPartOfTheHeadroom) {
    if (instrumented) GTEST_SKIP() << "sanitizers reserve terabytes of address space for their shadow";
    if (emulated) GTEST_SKIP() << "the emulator maps the program's address space inside its own";
    SpawnOptions limited;
    limited.addressSpaceLimit = 300UL << 20;
    for (bool withCpu : {false, true}) {
        SCOPED_TRACE(withCpu ? "beside a CPU worker" : "alone");
        std::vector<std::string> besides = {"-dur", "1"};
        if (withCpu) besides.insert(besides.end(), {"-cpu", "1"});
        std::vector<std::string> probing = {"-mem", "100000"};
        probing.insert(probing.end(), besides.begin(), besides.end());
        ChildResult probe = runProgram(probing, limited);
        std::optional<int64_t> available = availableFigure(probe.out);
        ASSERT_TRUE(available) << probe.out;
        EXPECT_GT(*available, 100);
        EXPECT_LT(*available, 300);
        std::vector<std::string> filling = {"-mem", std::to_string(*available)};
        filling.insert(filling.end(), besides.begin(), besides.end());
        ChildResult filled = runProgram(filling, limited);
        EXPECT_EQ(filled.exitCode, 0) << filled.out;
        EXPECT_TRUE(matchedThenSummary(
            filled, (withCpu ? cpuStarted : "") + memoryAllocated(std::to_string(*available)) + optional(progress(1)),
            lasts(1)));
    }
}

// A limit that cannot be read (no descriptor left to open its file) is no
// limit to skip: the block is refused, saying what could not be read.
TEST(MemoryEndToEnd, ALimitThatCannotBeReadRefusesTheBlock) {
    if (instrumented || emulated) GTEST_SKIP() << "a sanitizer's or an emulator's own descriptors count too";
    SpawnOptions fewDescriptors;
    fewDescriptors.openFilesLimit = 4;
    ChildResult result = runProgram({"-mem", "1", "-dur", "30"}, fewDescriptors);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(matchedThenSummary(result,
                                   memoryAllocated("1") + "Memory error: allocate 1 MB: cannot read /proc/[a-z/]+: too "
                                                          "many open files\n",
                                   endsAtOnce()));
}

TEST(MemoryEndToEnd, AFillSlowedByACpuQuotaEndsAtTheDuration) {
    std::string whyNot;
    std::unique_ptr<ControlGroup> group = ControlGroup::make(Controller::cpu, 10, whyNot);
    if (!group) GTEST_SKIP() << whyNot;
    // A tenth of a processor fills 2000 MB in far more than a second. The
    // deadline is the length's to bound: a throttled group may get its
    // turn to end late enough for a second report, within the slack.
    ChildResult result = group->run({"-mem", "2000", "-dur", "1"}, 60s);
    EXPECT_EQ(result.exitCode, 0) << "signal " << result.signal;
    EXPECT_TRUE(matchedThenSummary(result, memoryAllocated("2000") + anyProgress, lasts(1)));
}

TEST(MemoryEndToEnd, WithoutProcTheCheckStillRefusesWhatTheMachineLacks) {
    if (emulated) GTEST_SKIP() << "the emulator reads /proc for itself";
    struct sysinfo machine {};
    ASSERT_EQ(sysinfo(&machine), 0);
    const uint64_t total = (uint64_t{machine.totalram} + machine.totalswap) * machine.mem_unit;
    const std::string mb = std::to_string((total >> 20) + 1024);
    char empty[] = "/tmp/loadgen-noproc-XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    SpawnOptions hidden;
    hidden.bindMounts = {{empty, "/proc"}};
    ChildResult result = runProgram({"-mem", mb, "-dur", "30"}, hidden);
    rmdir(empty);
    if (result.exitCode == 126) GTEST_SKIP() << "no mount namespace for the child here: " << result.err;
    EXPECT_EQ(result.exitCode, 1);
    // Refused by the check, which names a figure, not by mmap.
    EXPECT_TRUE(matchedThenSummary(result,
                                   memoryAllocated(mb) + "Memory error: allocate " + mb +
                                       " MB: cannot allocate memory \\([0-9]+ MB available\\)\n",
                                   endsAtOnce()));
}

}  // namespace
}  // namespace loadgen::testing
