// SPDX-License-Identifier: Apache-2.0
#include "run/stop_signal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

bool readable(int fd, int timeoutMs) {
    pollfd wait{fd, POLLIN, 0};
    return poll(&wait, 1, timeoutMs) == 1 && (wait.revents & POLLIN);
}

TEST(StopSignal, StartsUnsetAndTimedWaitsExpire) {
    StopSignal stop;
    EXPECT_FALSE(stop.isSet());
    EXPECT_FALSE(stop.waitUntil(Clock::now() + 20ms));
    ASSERT_GE(stop.descriptor(), 0);
    EXPECT_FALSE(readable(stop.descriptor(), 0));
}

TEST(StopSignal, SettingWakesEveryWaiterAndThePollOnItsDescriptor) {
    StopSignal stop;
    std::vector<std::thread> waiters;
    std::atomic<int> woken{0};
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            if (i % 2) {
                stop.wait();
                ++woken;
            } else if (stop.waitUntil(Clock::now() + 10s)) {
                ++woken;
            }
        });
    }
    std::thread poller([&] { EXPECT_TRUE(readable(stop.descriptor(), 10000)); });
    std::this_thread::sleep_for(30ms);
    stop.set();
    stop.set();  // a second set changes nothing
    for (auto& waiter : waiters) waiter.join();
    poller.join();
    EXPECT_EQ(woken, 4);
    EXPECT_TRUE(stop.isSet());
    EXPECT_TRUE(stop.waitUntil(Clock::now() - 1s));
    EXPECT_TRUE(readable(stop.descriptor(), 0));  // and stays readable
}

TEST(StopSignal, ADeadlineSetsItOnlyForWhoLooksOnceItPassed) {
    StopSignal never;
    EXPECT_FALSE(never.setIfDue());  // no deadline given: never due

    StopSignal later;
    later.setDeadline(Clock::now() + 1h);
    EXPECT_FALSE(later.setIfDue());
    EXPECT_FALSE(later.isSet());

    StopSignal passed;
    passed.setDeadline(Clock::now() - 1ms);
    EXPECT_FALSE(passed.isSet());  // a plain look reads no clock
    EXPECT_FALSE(readable(passed.descriptor(), 0));
    EXPECT_TRUE(passed.setIfDue());
    // Set for everyone: the flag, the waiters and the descriptor.
    EXPECT_TRUE(passed.isSet());
    EXPECT_TRUE(passed.waitUntil(Clock::now() - 1s));
    EXPECT_TRUE(readable(passed.descriptor(), 0));
}

}  // namespace
}  // namespace loadgen
