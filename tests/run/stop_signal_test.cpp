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

// A pipe whose read end waits for what the test writes.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe(ends), 0); }
    ~Pipe() {
        close(ends[0]);
        close(ends[1]);
    }
    void fill() { ASSERT_EQ(write(ends[1], "x", 1), 1); }
    int ends[2] = {-1, -1};
};

TEST(WaitReady, ReportsTheReadyDescriptorAndItsEvents) {
    StopSignal stop;
    Pipe idle, filled;
    filled.fill();
    pollfd waits[2] = {{idle.ends[0], POLLIN, 0}, {filled.ends[0], POLLIN, 0}};
    EXPECT_EQ(waitReady(std::span(waits), stop, Clock::now() + 10s), 1);
    EXPECT_EQ(waits[0].revents, 0);
    EXPECT_EQ(waits[1].revents, POLLIN);
    EXPECT_EQ(waitReady(filled.ends[0], POLLIN, stop), 1);
}

TEST(WaitReady, AClosedDescriptorIsReadyRatherThanWaitedOnForever) {
    StopSignal stop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    pollfd wait{fds[0], POLLIN, 0};
    EXPECT_EQ(waitReady(std::span<pollfd, 1>(&wait, 1), stop, Clock::now() + 10s), 1);
    EXPECT_EQ(wait.revents, POLLNVAL);
}

TEST(WaitReady, EndsAtTheDeadlineWithNothingReady) {
    StopSignal stop;
    Pipe idle;
    for (bool withDescriptor : {true, false}) {
        const Clock::time_point started = Clock::now();
        const Clock::time_point deadline = started + 50ms;
        int ready = withDescriptor ? waitReady(idle.ends[0], POLLIN, stop, deadline)
                                   : waitReady(std::span<pollfd, 0>(), stop, deadline);
        EXPECT_EQ(ready, 0);
        EXPECT_GE(Clock::now() - started, 50ms) << (withDescriptor ? "one descriptor" : "none");
    }
}

TEST(WaitReady, EndsAtTheStopAndAtOnceOnceStopped) {
    StopSignal stop;
    Pipe idle;
    std::thread setter([&] {
        std::this_thread::sleep_for(30ms);
        stop.set();
    });
    // No timeout: only the stop can end this wait.
    EXPECT_EQ(waitReady(idle.ends[0], POLLIN, stop), 0);
    setter.join();
    // Once stopped, a ready descriptor is not looked at: a sender that
    // waits between writes must not go on writing past the stop.
    Pipe filled;
    filled.fill();
    EXPECT_EQ(waitReady(filled.ends[0], POLLIN, stop), 0);
}

}  // namespace
}  // namespace loadgen
