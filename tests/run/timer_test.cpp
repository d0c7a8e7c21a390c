// SPDX-License-Identifier: Apache-2.0
#include "run/timer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>

#include "support/timing.h"

namespace loadgen {
namespace {

using namespace std::chrono_literals;

TEST(Timer, DurationDeadlines) {
    auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(durationDeadline(now, 0), now);
    EXPECT_EQ(durationDeadline(now, -5), now);
    EXPECT_EQ(durationDeadline(now, 3), now + std::chrono::seconds(3));
    EXPECT_EQ(durationDeadline(now, 9'223'372'037), std::nullopt);
    EXPECT_EQ(durationDeadline(now, std::numeric_limits<int64_t>::max()), std::nullopt);
}

TEST(Timer, SleepTargetHoldsSecondsBeyondA32BitTimeT) {
    // A 32-bit time_t, checked on every machine: past its end the seconds
    // are held at its largest value instead of wrapping to the past.
    constexpr int64_t thirtyTwoBits = std::numeric_limits<int32_t>::max();
    constexpr int64_t second = 1'000'000'000;
    struct Case {
        int64_t nanoseconds;
        int64_t seconds;
        long fraction;
    };
    const Case cases[] = {
        {0, 0, 0},
        {3 * second + 250, 3, 250},
        {thirtyTwoBits * second + 999'999'999, thirtyTwoBits, 999'999'999},
        {(thirtyTwoBits + 1) * second, thirtyTwoBits, 0},  // -dur 2147483648 from boot
        {3'000'000'000 * second, thirtyTwoBits, 0},        // -dur 3000000000
        {4'294'967'298 * second + 5, thirtyTwoBits, 0},    // would wrap to 2 s
    };
    for (const Case& c : cases) {
        timespec target = sleepTarget(c.nanoseconds, thirtyTwoBits);
        EXPECT_EQ(int64_t{target.tv_sec}, c.seconds) << c.nanoseconds;
        EXPECT_EQ(target.tv_nsec, c.fraction) << c.nanoseconds;
    }
    // This machine's own time_t holds every deadline the clock can count.
    timespec farthest = sleepTarget(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(int64_t{farthest.tv_sec}, std::numeric_limits<int64_t>::max() / second);
}

TEST(Timer, SetsTheStopSignalAtTheDeadlineAndNotBefore) {
    StopSignal stop;
    Clock::time_point deadline = Clock::now() + 300ms;
    ASSERT_TRUE(armStopTimer(stop, deadline).ok());
    const auto longestWait = testing::longestWaitForAProcessor(100ms);
    // Woken by the set: a timer that fired early wakes this before the
    // deadline, however late this thread got its turn to wait.
    EXPECT_TRUE(stop.waitUntil(deadline + testing::reactionBound(longestWait, testing::threadStartAndEnd())));
    EXPECT_GE(Clock::now(), deadline);
}

TEST(Timer, DeadlineInThePastSetsTheSignalAtOnce) {
    StopSignal stop;
    const auto longestWait = testing::longestWaitForAProcessor(50ms);
    ASSERT_TRUE(armStopTimer(stop, Clock::now() - 1s).ok());
    EXPECT_TRUE(stop.waitUntil(Clock::now() + testing::reactionBound(longestWait, testing::threadStartAndEnd())));
}

// Where no timer task keeps the deadline, the wait for the counted tasks
// sets the stop at it, and returns once the tasks it ended are off.
TEST(Timer, TheWaitKeepsADeadlineNoTimerKeeps) {
    StopSignal stop;
    static CompletionCounter counter;  // a task may touch it after the wait returns
    counter.add(1);
    std::thread task([&stop] {
        stop.wait();
        counter.done();
    });
    const Clock::time_point deadline = Clock::now() + 100ms;
    waitForRunEnd(RunDeadline{deadline}, stop, counter);
    task.join();
    EXPECT_TRUE(stop.isSet());
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_EQ(counter.value(), 0);
}

// A deadline the timer keeps is left to it: the wait itself sets nothing.
// An hour away, so that a stop seen after the wait can only be the wait's.
TEST(Timer, ADeadlineTheTimerKeepsIsNotTheWaitsToKeep) {
    static StopSignal stop;  // the timer's task sleeps on with it after the test
    const RunDeadline deadline = armRunDeadline(stop, 3600);
    EXPECT_FALSE(deadline.keptByWait.has_value());
    CompletionCounter none;
    waitForRunEnd(deadline, stop, none);
    EXPECT_FALSE(stop.isSet());
    EXPECT_FALSE(armRunDeadline(stop, std::numeric_limits<int64_t>::max()).keptByWait.has_value());
}

}  // namespace
}  // namespace loadgen
