// SPDX-License-Identifier: Apache-2.0
#include "run/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

#include "run/progress_reporter.h"
#include "support/captured_stdout.h"

namespace loadgen {
namespace {

using namespace std::chrono_literals;
using testing::CapturedStdout;

TEST(Console, ReportWaitingForTheConsoleIsDroppedOnceStopIsSet) {
    // A long message holds the console in a blocked write while the
    // reporter's first tick falls due and queues behind it; the stop signal
    // is set before the console is free again. The report must not follow:
    // in a run it would land after the client's rate line.
    CapturedStdout captured;
    const std::string longMessage(size_t{16} * 1024, 'x');  // four times the pipe
    StopSignal stop;
    std::thread holder([&] { printMessage(longMessage); });
    std::thread reporter([&] { progressReporter(stop, Clock::now()); });
    std::this_thread::sleep_for(1300ms);  // past the first tick at 1 s
    stop.set();
    std::string written = captured.drain();
    holder.join();
    reporter.join();
    written += captured.drain();
    captured.restore();
    ASSERT_GE(written.size(), longMessage.size());
    EXPECT_EQ(written.substr(0, longMessage.size()), longMessage);
    EXPECT_EQ(written.substr(longMessage.size()), "");
}

TEST(Console, MessageIsWrittenWhileStopIsUnset) {
    CapturedStdout captured;
    StopSignal stop;
    printMessageUnlessStopped("\r已压测时间：1 秒", stop);
    stop.set();
    printMessageUnlessStopped("\r已压测时间：2 秒", stop);
    std::string written = captured.drain();
    captured.restore();
    EXPECT_EQ(written, "\r已压测时间：1 秒");
}

TEST(Console, NothingIsWrittenAfterTheLastMessage) {
    // The console stays closed for the rest of the process, so the last
    // message is printed in a child of its own.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(ends[1], STDOUT_FILENO);
        printMessage("before\n");
        printLastMessage("last\n");
        printMessage("after\n");
        StopSignal stop;
        printMessageUnlessStopped("report", stop);
        _exit(0);
    }
    close(ends[1]);
    std::string written;
    char chunk[256];
    for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) written.append(chunk, static_cast<size_t>(n));
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(written, "before\nlast\n");
}

TEST(Console, FailureLineIsLabelBlankTextNewline) {
    EXPECT_EQ(failureLine("Dial error:", "dial tcp: x"), "Dial error: dial tcp: x\n");
}

}  // namespace
}  // namespace loadgen
