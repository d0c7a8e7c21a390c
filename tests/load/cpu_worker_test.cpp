// SPDX-License-Identifier: Apache-2.0
#include "load/cpu_worker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>

#include "support/timing.h"

namespace loadgen {
namespace {

using namespace std::chrono_literals;

TEST(CpuWorker, StartValuesScaleTheIntegerIndex) {
    EXPECT_EQ(cpuStartValue(0), 0.0001);
    EXPECT_EQ(cpuStartValue(9), 10.0 * 0.0001);
    EXPECT_DOUBLE_EQ(cpuStartValue(9), 0.001);
    EXPECT_EQ(cpuStartValue(2), 3.0 * 0.0001);
    EXPECT_GT(cpuStartValue(2), 0.0003);  // the rounded product lies a hair above
}

// The recurrence with every product and sum rounded on its own: the
// volatile intermediates keep the compiler from fusing them here.
double referenceStep(double x) {
    volatile double product = std::sin(x) * std::cos(x);
    volatile double root = std::sqrt(x + 1.0);
    return product + root;
}

TEST(CpuWorker, EveryStepRoundsEachOperationOnItsOwn) {
    // The recurrence converges, so a fused multiply-add only shows in the
    // first few dozen steps; each is compared on its own, from several
    // starting points.
    for (int64_t id : {0, 1, 7, 999}) {
        double expected = cpuStartValue(id);
        for (int steps = 1; steps <= 64; ++steps) {
            expected = referenceStep(expected);
            ASSERT_EQ(cpuSteps(cpuStartValue(id), steps), expected) << "worker " << id << ", step " << steps;
        }
    }
}

// The recurrence's fixed point, found without it: the root of
// sin(x) cos(x) + sqrt(x + 1) - x between 1 and 2, bisected in long double.
double fixedPoint() {
    long double low = 1.0L, high = 2.0L;
    for (int i = 0; i < 128; ++i) {
        long double middle = (low + high) / 2;
        long double left = std::sin(middle) * std::cos(middle) + std::sqrt(middle + 1.0L) - middle;
        (left > 0 ? low : high) = middle;
    }
    return static_cast<double>(low);
}

TEST(CpuWorker, ABatchIsAThousandStepsAndReachesTheFixedPoint) {
    double expected = cpuStartValue(0);
    for (int i = 0; i < cpuBatchSteps; ++i) expected = referenceStep(expected);
    EXPECT_EQ(cpuBatch(cpuStartValue(0)), expected);
    // A batch cut short (the first hundred steps still move the value) or
    // another formula ends elsewhere: the fixed point is 1.5900880870101...
    for (int64_t id : {0, 1, 999}) {
        EXPECT_NEAR(cpuBatch(cpuStartValue(id)), fixedPoint(), 1e-14) << "worker " << id;
    }
    EXPECT_NE(cpuSteps(cpuStartValue(0), 50), cpuBatch(cpuStartValue(0)));
}

TEST(CpuWorker, ReturnsAtOnceWhenStopIsSetAndSoonAfterItIs) {
    StopSignal stop;
    stop.set();
    cpuWorker(stop, 0);  // would never return if it ignored the signal

    const Clock::time_point batchStarted = Clock::now();
    const double value = cpuBatch(cpuStartValue(1));
    const auto oneBatch = Clock::now() - batchStarted;
    EXPECT_GT(value, 0);
    StopSignal later;
    std::thread worker([&] { cpuWorker(later, 1); });
    // While the worker runs, as it waits for its turn.
    const auto longestWait = testing::longestWaitForAProcessor(200ms);
    auto setAt = Clock::now();
    later.set();
    worker.join();
    // One batch takes microseconds; the rest is waiting for a processor.
    EXPECT_LT(Clock::now() - setAt, testing::reactionBound(longestWait, oneBatch));
}

// Among thousands on few processors, the timer's own thread may get its
// turn long after the deadline: a worker that shares processors keeps the
// deadline itself, and a worker that has a processor to itself leaves it
// to the timer.
TEST(CpuWorker, ASharingWorkerSetsTheStopOnceItsDeadlinePassed) {
    StopSignal stop;
    const Clock::time_point deadline = Clock::now() + 50ms;
    stop.setDeadline(deadline);
    cpuWorker(stop, 0, true);  // no timer: would never return otherwise
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_TRUE(stop.isSet());

    StopSignal alone;
    alone.setDeadline(Clock::now() - 1s);
    std::thread worker([&] { cpuWorker(alone, 1, false); });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alone.isSet());
    alone.set();
    worker.join();
}

}  // namespace
}  // namespace loadgen
