// SPDX-License-Identifier: Apache-2.0
#include "run/wait_ready.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(waitReady(waits, stop, Clock::now() + 10s), WaitEnd::ready);
    EXPECT_EQ(waits[0].revents, 0);
    EXPECT_EQ(waits[1].revents, POLLIN);
    EXPECT_EQ(waitReady(filled.ends[0], POLLIN, stop), WaitEnd::ready);
}

TEST(WaitReady, AClosedDescriptorIsReadyRatherThanWaitedOnForever) {
    StopSignal stop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    pollfd wait{fds[0], POLLIN, 0};
    EXPECT_EQ(waitReady(std::span<pollfd>(&wait, 1), stop, Clock::now() + 10s), WaitEnd::ready);
    EXPECT_EQ(wait.revents, POLLNVAL);
}

TEST(WaitReady, EndsAtTheDeadlineWithNothingReady) {
    StopSignal stop;
    Pipe idle;
    for (bool withDescriptor : {true, false}) {
        const Clock::time_point started = Clock::now();
        const Clock::time_point deadline = started + 50ms;
        const WaitEnd end = withDescriptor ? waitReady(idle.ends[0], POLLIN, stop, deadline)
                                           : waitReady(std::span<pollfd>(), stop, deadline);
        EXPECT_EQ(end, WaitEnd::deadline);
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
    EXPECT_EQ(waitReady(idle.ends[0], POLLIN, stop), WaitEnd::stopped);
    setter.join();
    // Once stopped, a ready descriptor is not looked at: a sender that
    // waits between writes must not go on writing past the stop.
    Pipe filled;
    filled.fill();
    EXPECT_EQ(waitReady(filled.ends[0], POLLIN, stop), WaitEnd::stopped);
    // Unless the caller asks for one last look, and only what is ready
    // then is reported.
    pollfd both[2] = {{idle.ends[0], POLLIN, 0}, {filled.ends[0], POLLIN, 0}};
    EXPECT_EQ(waitReady(both, stop, noDeadline, AtStop::lookOnce), WaitEnd::ready);
    EXPECT_EQ(both[0].revents, 0);
    EXPECT_EQ(both[1].revents, POLLIN);
    EXPECT_EQ(waitReady(idle.ends[0], POLLIN, stop, noDeadline, AtStop::lookOnce), WaitEnd::stopped);
}

}  // namespace
}  // namespace loadgen
