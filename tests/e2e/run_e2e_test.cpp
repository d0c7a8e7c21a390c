// SPDX-License-Identifier: Apache-2.0
// Whole runs of the built program: what it prints, when it ends, how it dies.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>

#include "support/child_process.h"
#include "support/control_group.h"
#include "support/expected_output.h"
#include "support/summary.h"
#include "support/timing.h"

namespace loadgen::testing {
namespace {

TEST(RunEndToEnd, RunsWithNoLoadEndAtOnce) {
    struct Case {
        std::vector<std::string> arguments;
        std::string beforeSummary;
    };
    // The default duration is 30 s: a run that waited for it would fail.
    const Case cases[] = {
        {{}, ""},
        {{"-mode", "Client"}, ""},
        {{"-mode", "-h"}, ""},
        {{"-cpu", "-3", "-mem", "0"}, ""},
        {{"-dur", "0", "-cpu", "1"}, cpuStarted},
        {{"-dur", "-5", "-cpu", "2"}, cpuStarted},
        {{"-cpu", "1", "-dur", "0", "extra", "-dur", "30"}, cpuStarted},
    };
    for (const Case& c : cases) {
        ChildResult result = runProgram(c.arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_TRUE(printedThenSummary(result, c.beforeSummary, endsAtOnce()));
        EXPECT_EQ(result.err, "");
    }
}

TEST(RunEndToEnd, CpuRunReportsProgressThenTheTotal) {
    ChildResult result = runProgram({"-cpu", "2", "-dur", "2"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(matchedThenSummary(result, cpuStarted + progress(1) + optional(progress(2)), lasts(2)));
    EXPECT_GE(result.seconds, 2.0);
}

TEST(RunEndToEnd, ProgressGoesOutUnbufferedWithoutNewlines) {
    // Six seconds of an idle server: reports counting up, each behind a
    // carriage return, seen as they come on a pipe (a report met late is
    // dropped by design, so which ones is not fixed). Seen before the
    // summary was written, a report went out unbuffered, however late a
    // busy or emulated host started the program; the seconds after the
    // first report leave the test's own thread time to read it.
    Child child({"-mode", "server", "-port", "0", "-dur", "6"});
    EXPECT_TRUE(child.waitForOutput(progressStarted, 6s + slack)) << child.out;
    EXPECT_EQ(child.out.find(summaryStarted), std::string::npos) << child.out;
    ChildResult result = child.finish();
    EXPECT_TRUE(matchedThenSummary(result, anyProgress + serverStartedOn("[0-9]+") + anyProgress, lasts(6)));
    EXPECT_TRUE(progressCountsUp(result));
}

TEST(RunEndToEnd, ProgressRedirectedToAFile) {
    char path[] = "/tmp/loadgen-progress-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string command = "exec " + programShellWords() + " -cpu 1 -dur 3 > " + path;
    SpawnOptions shell;
    shell.program = "/bin/sh";
    ChildResult result = runProgram({"-c", command}, shell);
    EXPECT_EQ(result.exitCode, 0);
    std::ifstream file(path);
    // What the file holds, checked as if the program had printed it to us.
    result.out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    unlink(path);
    EXPECT_TRUE(matchedThenSummary(result, cpuStarted + anyProgress, lasts(3)));
    EXPECT_TRUE(progressCountsUp(result));
}

TEST(RunEndToEnd, ADurationBeyondTheClockNeverEndsTheRun) {
    // The permanent service runs with the largest of these.
    for (const char* never : {"9223372037", "9223372036854775807"}) {
        Child child({"-cpu", "1", "-dur", never});
        // The timer does not fire at once, and the reporter keeps counting.
        EXPECT_TRUE(child.waitForOutput(progress(2), 2s + slack)) << never << ": " << child.out;
        child.sendSignal(SIGTERM);
        ChildResult result = child.finish(5s);
        EXPECT_EQ(result.signal, SIGTERM) << never;
        EXPECT_TRUE(
            std::regex_match(result.out, std::regex(cpuStarted + progress(1) + progress(2) + optional(progress(3)))))
            << never << ": " << result.out;
    }
}

TEST(RunEndToEnd, SignalsEndTheRunAtOnceWithoutSummary) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        Child child({"-cpu", "1", "-mem", "8", "-mode", "server", "-port", "0", "-dur", "9223372036854775807"});
        ASSERT_TRUE(child.waitForOutput(serverStarted)) << child.out;
        child.sendSignal(signal);
        ChildResult result = child.finish(5s);
        EXPECT_EQ(result.signal, signal);
        EXPECT_EQ(result.out.find(summaryStarted), std::string::npos) << result.out;
        EXPECT_FALSE(result.timedOut);
    }
}

// The one child of `parent`, or 0 when it has none yet.
pid_t onlyChildOf(pid_t parent) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    children >> child;
    return child;
}

// As the init of a PID namespace, where the kernel drops signals whose
// action is the default, the run still ends at once on each, with the
// status a shell gives a death by it.
TEST(RunEndToEnd, AsInitOfItsPidNamespaceSignalsStillEndTheRun) {
    if (geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root here";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "util-linux's unshare is not installed";
    if (emulated) GTEST_SKIP() << "under qemu-user the namespace's init is the emulator, not the program";
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SpawnOptions asInit;
        asInit.program = "/usr/bin/unshare";
        std::vector<std::string> command = {"--pid", "--fork", "--"};
        for (const std::string& word : programCommand()) command.push_back(word);
        for (const char* word : {"-cpu", "1", "-dur", "30"}) command.emplace_back(word);
        Child child(command, asInit);
        ASSERT_TRUE(child.waitForOutput(cpuStarted)) << child.out << child.err;
        const pid_t init = onlyChildOf(child.pid);
        ASSERT_GT(init, 0);
        // unshare passes on its child's exit status.
        ASSERT_EQ(kill(init, signal), 0);
        ChildResult result = child.finish(5s);
        EXPECT_FALSE(result.timedOut) << "signal " << signal << " did nothing";
        EXPECT_EQ(result.exitCode, 128 + signal);
        EXPECT_EQ(result.out.find(summaryStarted), std::string::npos) << result.out;
    }
}

TEST(RunEndToEnd, ClosedStdoutEndsTheProcessBySigpipe) {
    // Whatever the parent left SIGPIPE as, the first message ends the run.
    for (Sigpipe parentLeft : {Sigpipe::defaultAction, Sigpipe::ignored, Sigpipe::blocked}) {
        SpawnOptions options;
        options.closeStdout = true;
        options.sigpipe = parentLeft;
        ChildResult result = runProgram({"-cpu", "1", "-dur", "30"}, options, 40s);
        EXPECT_EQ(result.signal, SIGPIPE) << static_cast<int>(parentLeft);
        EXPECT_LT(result.seconds, slackSeconds) << static_cast<int>(parentLeft);
        EXPECT_EQ(result.err, "");
    }
}

TEST(RunEndToEnd, AConsoleThatIsFullAndNonBlockingLosesNothing) {
    // Room for 8 bytes at first; the harness reads only later, so the
    // program meets EAGAIN in the middle of its first line.
    SpawnOptions options;
    options.nonBlockingStdoutRoom = 8;
    Child child({"-cpu", "1", "-dur", "2"}, options);
    std::this_thread::sleep_for(500ms);
    ChildResult result = child.finish();
    EXPECT_EQ(result.exitCode, 0) << "signal " << result.signal;
    const size_t filler = result.out.find_first_not_of('.');
    ASSERT_NE(filler, std::string::npos) << result.out;
    result.out.erase(0, filler);
    EXPECT_TRUE(matchedThenSummary(result, cpuStarted + progress(1) + optional(progress(2)), lasts(2)));
}

TEST(RunEndToEnd, StartedWithoutStandardDescriptorsTheRunStillEnds) {
    // Its next descriptors (the stop signal's, the listener) would take
    // the free numbers, and its lines would go into them: the started
    // line into the listener killed the server by SIGPIPE. Where /dev/null
    // cannot be opened (a minimal /dev; here a socket's inode mounted over
    // it, which open refuses), something else must hold the numbers.
    char folder[] = "/tmp/loadgen-nonull-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string socketPath = std::string(folder) + "/socket";
    int unopenable = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(unopenable, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (bool devNull : {true, false}) {
        // The emulator is the process started there, and it may need
        // /dev/null itself before the program runs.
        if (!devNull && emulated) continue;
        SCOPED_TRACE(devNull ? "with /dev/null" : "without /dev/null");
        SpawnOptions options;
        options.closedDescriptors = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
        if (!devNull) options.bindMounts = {{socketPath, "/dev/null"}};
        // What starting and ending such a server costs here and now (under
        // a sanitizer on a busy host, seconds): the run may take that
        // beyond its second, twice over, and no more.
        const ChildResult noTime = runProgram({"-mode", "server", "-port", "0", "-dur", "0"}, options);
        if (noTime.exitCode == 126) GTEST_SKIP() << "no mount namespace for the child here: " << noTime.err;
        ChildResult result = runProgram({"-mode", "server", "-port", "0", "-dur", "1"}, options);
        EXPECT_EQ(noTime.signal, 0);
        EXPECT_EQ(noTime.exitCode, 0);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_GE(result.seconds, 1.0);
        EXPECT_LT(result.seconds, 1.0 + slackSeconds + 2 * noTime.seconds);
    }
    close(unopenable);
    unlink(socketPath.c_str());
    rmdir(folder);
}

TEST(RunEndToEnd, TheExitStatusTellsAFailedLoadApart) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
    };
    const std::string idle = std::to_string(freePort());
    const Case cases[] = {
        {{"-cpu", "1", "-dur", "0"}, 0},
        {{"-mode", "client", "-addr", "127.0.0.1:" + idle}, 1},          // Dial error
        {{"-mode", "server", "-port", "-1"}, 1},                         // Listen error
        {{"-mem", "9223372036854775807", "-cpu", "1", "-dur", "0"}, 1},  // Memory error beside a clean load
        {{"-dur", "x"}, 2},                                              // an option error
        {{"-h"}, 0},
    };
    for (const Case& c : cases) {
        ChildResult result = runProgram(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode)
            << c.arguments.front() << " " << c.arguments.back() << ": " << result.out;
        EXPECT_FALSE(result.timedOut);
    }
}

// Each option at the ends of the range it parses. The sanitizer stage
// runs these with UBSan that does not recover, so an overflow in what the
// program makes of a value ends the run with its report on stderr. Each
// run ends at once: a duration with nothing to run, or none at all.
TEST(RunEndToEnd, EachOptionAtTheEndsOfItsRangeRunsCleanAndEndsAtOnce) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string beforeSummary;  // a pattern
    };
    const std::string largest = "9223372036854775807", smallest = "-9223372036854775808";
    // The most megabytes whose count of bytes a signed 64-bit number holds.
    // A 32-bit address space holds no such block, which is out of range
    // there; a 64-bit one could, and the machine's memory refuses it.
    const std::string largestBlock = "8796093022207";
    const std::string largestBlockRefused =
        sizeof(size_t) >= sizeof(uint64_t) ? "cannot allocate memory \\([0-9]+ MB available\\)" : "size out of range";
    const Case cases[] = {
        {{"-cpu", smallest, "-dur", "0"}, 0, ""},
        {{"-mem", largest, "-dur", "0"},
         1,
         memoryAllocated(largest) + "Memory error: allocate " + largest + " MB: size out of range\n"},
        {{"-mem", smallest, "-dur", "0"}, 0, ""},
        {{"-mem", largestBlock, "-dur", "0"},
         1,
         memoryAllocated(largestBlock) + "Memory error: allocate " + largestBlock + " MB: " + largestBlockRefused +
             "\n"},
        {{"-dur", largest}, 0, ""},
        {{"-dur", smallest, "-cpu", "1"}, 0, cpuStarted},
        {{"-mode", "server", "-port", largest, "-dur", "0"},
         1,
         "Listen error: listen tcp: address " + largest + ": invalid port\n"},
        {{"-mode", "server", "-port", smallest, "-dur", "0"},
         1,
         "Listen error: listen tcp: address " + smallest + ": invalid port\n"},
    };
    for (const Case& c : cases) {
        ChildResult result = runProgram(c.arguments);
        const std::string named = c.arguments[0] + " " + c.arguments[1];
        EXPECT_EQ(result.exitCode, c.exitCode) << named << ": " << result.out;
        EXPECT_EQ(result.err, "") << named;
        std::string pattern = anyProgress;
        pattern.append(c.beforeSummary).append(anyProgress);
        EXPECT_TRUE(matchedThenSummary(result, pattern, endsAtOnce())) << named;
    }
}

// The largest -cpu: the workers that start are the room of a pids group
// of the test's own, so that the run never takes the machine's task table
// from everyone else; the timer's and the reporter's tasks beside them
// add up without overflowing.
TEST(RunEndToEnd, TheLargestCpuCountStartsTheRoomsWorkersAndEndsAtOnce) {
    std::string whyNot;
    std::unique_ptr<ControlGroup> group = ControlGroup::make(Controller::pids, 32, whyNot);
    if (!group) GTEST_SKIP() << whyNot;
    const std::string largest = "9223372036854775807";
    ChildResult result = group->run({"-cpu", largest, "-dur", "0"});
    EXPECT_EQ(result.exitCode, 1) << "signal " << result.signal << ": " << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(matchedThenSummary(result,
                                   anyProgress + cpuStarted + anyProgress + "CPU error: started [0-9]+ of " + largest +
                                       " workers: no room for more tasks under pids\\.max of [^\n]+\n" + anyProgress,
                                   endsAtOnce()));
}

TEST(RunEndToEnd, OutOfMemoryBeforeTheRunIsOneLineAndStatusOne) {
    if (instrumented) GTEST_SKIP() << "sanitizers bring an allocator of their own";
    // Twenty thousand words to keep: the list of them outgrows what the
    // allocator is allowed to give.
    std::vector<std::string> arguments;
    for (int i = 0; i < 10000; ++i) arguments.insert(arguments.end(), {"-cpu", "0"});
    SpawnOptions options;
    options.environment = {std::string("LD_PRELOAD=") + LOADGEN_FAILING_ALLOC, "LOADGEN_TEST_FAIL_ABOVE=131072"};
    ChildResult result = runProgram(arguments, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Memory error: out of memory: cannot allocate memory\n");
}

// An allocator that gives a task's thread nothing: the client runs out of
// memory as it looks its address up. That ends the task with its line,
// before the summary.
TEST(RunEndToEnd, OutOfMemoryInATaskIsOneLineThenTheSummaryAndStatusOne) {
    if (instrumented) GTEST_SKIP() << "sanitizers bring an allocator of their own";
    SpawnOptions options;
    options.environment = {std::string("LD_PRELOAD=") + LOADGEN_FAILING_ALLOC, "LOADGEN_TEST_FAIL_OFF_MAIN=1"};
    for (int round = 0; round < 3; ++round) {  // the line once raced the summary
        ChildResult result = runProgram({"-mode", "client", "-addr", "localhost:1", "-dur", "30"}, options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(printedThenSummary(result, "Memory error: out of memory: cannot allocate memory\n", endsAtOnce()));
    }
}

}  // namespace
}  // namespace loadgen::testing
