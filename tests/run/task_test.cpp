// SPDX-License-Identifier: Apache-2.0
#include "run/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "run/stop_signal.h"
#include "support/timing.h"

namespace loadgen {
namespace {

TEST(Task, OutOfMemoryEndsOnlyItsOwnTask) {
    // Uncaught, the throw would end the whole test program.
    StopSignal thrown, ran;
    ASSERT_TRUE(startTask([&] {
                    thrown.set();
                    throw std::bad_alloc();
                }).ok());
    EXPECT_TRUE(thrown.waitUntil(Clock::now() + testing::slack));
    // The process goes on, and so do other tasks.
    ASSERT_TRUE(startTask([&] { ran.set(); }).ok());
    EXPECT_TRUE(ran.waitUntil(Clock::now() + testing::slack));
}

// The tests' RunTasks are static, as the program's is: a task may still
// touch it between its last count and its thread's end.

// Each way a load's body ends: whether the run is marked failed, and that
// the mark is there by the time the counter reaches zero, since the
// coordinator reads it right after.
TEST(Task, ALoadTaskMarksItsFailureBeforeItIsTakenOff) {
    struct Case {
        const char* what;
        std::function<bool(int64_t)> body;
        bool failed;
    };
    const Case cases[] = {
        {"clean", [](int64_t) { return true; }, false},
        {"after its failure line", [](int64_t) { return false; }, true},
        {"out of memory", [](int64_t) -> bool { throw std::bad_alloc(); }, true},
    };
    static RunTasks runs[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        RunTasks& run = runs[i];
        TasksStarted started = startLoadTasks(run, 3, Counted::yes, c.body);
        EXPECT_EQ(started.count, 3) << c.what;
        EXPECT_TRUE(started.status.ok()) << c.what;
        ASSERT_TRUE(run.counter.waitZeroUntil(Clock::now() + testing::slack)) << c.what;
        EXPECT_EQ(run.failed.load(), c.failed) << c.what;
    }
}

TEST(Task, EachTaskGetsItsIndexAndOnlyCountedOnesAreCounted) {
    // Held by the tasks' body: the uncounted ones may still be on their way
    // out when the test has ended.
    struct Seen {
        std::mutex mutex;
        std::vector<int64_t> indexes;
        StopSignal hold;
        size_t count() {
            std::lock_guard<std::mutex> lock(mutex);
            return indexes.size();
        }
    };
    auto seen = std::make_shared<Seen>();
    auto record = [seen](int64_t index) {
        {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->indexes.push_back(index);
        }
        seen->hold.wait();
        return true;
    };
    static RunTasks run;
    ASSERT_EQ(startLoadTasks(run, 2, Counted::no, record).count, 2);
    EXPECT_EQ(run.counter.value(), 0);
    ASSERT_EQ(startLoadTasks(run, 3, Counted::yes, record).count, 3);
    // Counted from before they start until they end.
    EXPECT_EQ(run.counter.value(), 3);
    seen->hold.set();
    ASSERT_TRUE(run.counter.waitZeroUntil(Clock::now() + testing::slack));
    for (const auto until = Clock::now() + testing::slack; seen->count() < 5 && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<int64_t> indexes;
    {
        std::lock_guard<std::mutex> lock(seen->mutex);
        indexes = seen->indexes;
    }
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<int64_t>{0, 0, 1, 1, 2}));
    EXPECT_FALSE(run.failed.load());
}

TEST(Task, NoTasksAskedForStartsNone) {
    RunTasks run;
    TasksStarted started = startLoadTasks(run, 0, Counted::yes, [](int64_t) { return false; });
    EXPECT_EQ(started.count, 0);
    EXPECT_EQ(run.counter.value(), 0);
    EXPECT_FALSE(run.failed.load());
}

}  // namespace
}  // namespace loadgen
