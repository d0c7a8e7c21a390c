// SPDX-License-Identifier: Apache-2.0
#include "run/progress_reporter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "run/messages.h"
#include "support/expected_output.h"
#include "support/timing.h"

namespace loadgen {
namespace {

using namespace std::chrono_literals;

// A clock reading at `ms` milliseconds after an arbitrary origin.
Clock::time_point at(int64_t ms) { return Clock::time_point(std::chrono::milliseconds(ms) + 1000h); }

TEST(ProgressReporter, NextTickIsTheFirstGridPointAfterTakingOne) {
    struct Case {
        int64_t takenAtMs;
        int64_t nextDueMs;
    };
    // Grid created at 0: points at 1000, 2000, ...
    const Case cases[] = {
        {1000, 2000},                              // taken on time
        {1001, 2000}, {1999, 2000}, {2000, 3000},  // taken exactly on the following point: that one is dropped
        {5300, 6000},                              // away for four seconds
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nextTickAfter(at(0), at(c.takenAtMs)), at(c.nextDueMs)) << c.takenAtMs;
    }
}

TEST(ProgressReporter, DelayedReporterShowsTheEarliestMissedTickThenResumesOnTheGrid) {
    // Start at 0, grid created 3 ms later. The first tick (due at 1003) is
    // taken only at 5300: it reports 1 s; the next is due at 6003 and shows 6.
    Clock::time_point start = at(0), creation = at(3);
    Clock::time_point firstDue = creation + 1s;
    EXPECT_EQ(reportedSeconds(start, firstDue), 1);
    Clock::time_point next = nextTickAfter(creation, at(5300));
    EXPECT_EQ(next, at(6003));
    EXPECT_EQ(reportedSeconds(start, next), 6);
}

TEST(ProgressReporter, SecondsAreTruncatedAndTheTextHasNoNewline) {
    EXPECT_EQ(reportedSeconds(at(0), at(999)), 0);
    EXPECT_EQ(reportedSeconds(at(0), at(1999)), 1);
    EXPECT_EQ(reportedSeconds(at(0), at(2000)), 2);
    EXPECT_EQ(progressLine(12), testing::progress(12));
}

TEST(ProgressReporter, EndsPromptlyWhenStopIsSetMidWait) {
    StopSignal stop;
    auto begin = Clock::now();
    std::thread reporter([&] { progressReporter(stop, Clock::now()); });
    const auto longestWait = testing::longestWaitForAProcessor(50ms);
    const auto bound = testing::reactionBound(longestWait, testing::threadStartAndEnd());
    // A reporter deaf to the stop would end at its first tick, a second in.
    if (Clock::now() + bound >= begin + 1s) {
        stop.set();
        reporter.join();
        GTEST_SKIP() << "this host leaves a thread without a processor too long to tell an end from the first tick";
    }
    const auto setAt = Clock::now();
    stop.set();
    reporter.join();
    EXPECT_LT(Clock::now() - setAt, bound);
}

}  // namespace
}  // namespace loadgen
