// SPDX-License-Identifier: Apache-2.0
#include "run/task.h"

#include <gtest/gtest.h>

#include <new>

#include "run/completion_counter.h"
#include "run/stop_signal.h"
#include "support/timing.h"

namespace loadgen {
namespace {

TEST(Task, OutOfMemoryEndsOnlyItsOwnTask) {
    // Uncaught, the throw would end the whole test program.
    StopSignal thrown, ran;
    ASSERT_EQ(startTask([&] {
                  thrown.set();
                  throw std::bad_alloc();
              }),
              0);
    EXPECT_TRUE(thrown.waitUntil(Clock::now() + testing::slack));
    // The process goes on, and so do other tasks.
    ASSERT_EQ(startTask([&] { ran.set(); }), 0);
    EXPECT_TRUE(ran.waitUntil(Clock::now() + testing::slack));
}

TEST(Task, ACountedTaskThatRunsOutOfMemoryIsStillTakenOff) {
    CompletionCounter counter;
    counter.add(2);
    ASSERT_EQ(startCountedTask(counter, [] { throw std::bad_alloc(); }), 0);
    ASSERT_EQ(startCountedTask(counter, [] {}), 0);
    EXPECT_TRUE(counter.waitZeroUntil(Clock::now() + testing::slack));
}

}  // namespace
}  // namespace loadgen
