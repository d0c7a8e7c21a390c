// SPDX-License-Identifier: Apache-2.0
// The harness's own child: what a test's command leaves running ends with
// it, and reading its output cannot outlast it for good.

#include "support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace loadgen::testing {
namespace {

using namespace std::chrono_literals;

// True once whether `pid` runs `program` is `runs`, within `bound`: a
// forked shell takes a moment to become the program, and a killed one to
// end.
bool becomesWithin(bool runs, const std::string& pid, const std::string& program, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (processRuns(std::stoi(pid), program) != runs) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

SpawnOptions shell() {
    SpawnOptions options;
    options.program = "/bin/sh";
    // The daemon's second comes well inside it; a leftover then waits
    // this long, not the harness's usual bound.
    options.readAfterExit = 5s;
    return options;
}

// A shell that exits, or that the harness ends at its timeout or at its
// destruction, while a process it started still holds its stdout: before,
// reading that pipe never ended, and the process outlived the test. After
// an exit the harness reads for a while first, since a daemon the command
// started may not yet have left the group.
TEST(ChildProcess, WhatTheCommandLeftRunningEndsWithIt) {
    enum class End { exits, timesOut, destroyed };
    struct Case {
        const char* what;
        std::string script;
        std::string left;  // the program whose pid the script prints
        End end;
    };
    const Case cases[] = {
        {"a shell that exits", "sleep 300 & echo $!", "sleep", End::exits},
        {"a shell ended at its timeout", "sleep 300 & echo $!; wait", "sleep", End::timesOut},
        // $! names a pipeline's last process.
        {"a shell ended with its child", "sleep 300 | cat & echo $!; wait", "cat", End::destroyed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto begin = std::chrono::steady_clock::now();
        auto child = std::make_unique<Child>(std::vector<std::string>{"-c", c.script}, shell());
        ASSERT_TRUE(child->waitForOutput("\n", 30s)) << child->out;
        const std::string left = child->out.substr(0, child->out.find('\n'));
        ASSERT_TRUE(becomesWithin(true, left, c.left, 10s)) << c.left << " " << left;
        if (c.end == End::destroyed) {
            child.reset();
        } else {
            // A timeout already past ends the child at once.
            ChildResult result = child->finish(c.end == End::timesOut ? 0ms : 30s);
            EXPECT_EQ(result.timedOut, c.end == End::timesOut);
        }
        EXPECT_TRUE(becomesWithin(false, left, c.left, 10s)) << c.left << " " << left;
        // Well inside the sleep's 300 s, however busy the machine.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
    }
}

// A daemon the command starts leaves the group after a moment, as a
// daemon does, and lets go of the pipes: it is not killed with the group,
// however slowly the machine got it there.
TEST(ChildProcess, ADaemonThatLeftTheGroupOutlivesTheCommand) {
    char folder[] = "/tmp/loadgen-child-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string pidFile = std::string(folder) + "/daemon.pid";
    ChildResult result =
        Child({"-c",
               "(sleep 0.5; setsid -f sh -c 'echo $$ > \"$0\"; exec sleep 300' \"$0\" </dev/null >/dev/null 2>&1) & "
               "exit 0",
               pidFile},
              shell())
            .finish(30s);
    EXPECT_EQ(result.exitCode, 0);
    std::string daemon;
    for (int look = 0; look < 500 && !(std::ifstream(pidFile) >> daemon); ++look) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(daemon.empty()) << "no pid file in 10 s";
    EXPECT_TRUE(becomesWithin(true, daemon, "sleep", 10s)) << daemon;
    kill(std::stoi(daemon), SIGKILL);
    unlink(pidFile.c_str());
    rmdir(folder);
}

}  // namespace
}  // namespace loadgen::testing
