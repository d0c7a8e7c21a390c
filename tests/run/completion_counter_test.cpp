// SPDX-License-Identifier: Apache-2.0
#include "run/completion_counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "run/task.h"

namespace loadgen {
namespace {

using namespace std::chrono_literals;

TEST(CompletionCounter, NeverGoesBelowZero) {
    CompletionCounter counter;
    counter.done();
    EXPECT_EQ(counter.value(), 0);
    counter.add(3);
    counter.remove(5);
    EXPECT_EQ(counter.value(), 0);
    counter.add(INT64_MAX);
    counter.add(INT64_MAX);
    EXPECT_EQ(counter.value(), INT64_MAX);
    counter.remove(INT64_MAX);
    EXPECT_EQ(counter.value(), 0);
    EXPECT_TRUE(counter.waitZeroUntil(std::chrono::steady_clock::now()));
}

TEST(CompletionCounter, WaitReturnsOnlyWhenEveryCountedTaskEnded) {
    // Static, as the program's is: a task may still be inside done() when
    // the wait returns.
    static CompletionCounter counter;
    static std::atomic<int> finished{0};
    finished = 0;
    counter.add(8);
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(startTask([i] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
                        ++finished;
                        counter.done();
                    }).ok());
    }
    counter.waitZero();
    EXPECT_EQ(finished, 8);
}

TEST(CompletionCounter, TimedWaitReportsTheDeadline) {
    CompletionCounter counter;
    counter.add(1);
    EXPECT_FALSE(counter.waitZeroUntil(std::chrono::steady_clock::now() + 20ms));
    counter.done();
    EXPECT_TRUE(counter.waitZeroUntil(std::chrono::steady_clock::now() + 20ms));
}

}  // namespace
}  // namespace loadgen
