// SPDX-License-Identifier: Apache-2.0
// The sweep of a delayed link's leftovers runs as root and signals the
// pids that the link's pid files name. A pid file outlives a daemon that
// died, and its pid may since have gone to any process: only the daemon
// itself may be ended.

#include "support/namespace_pair.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "support/child_process.h"

namespace loadgen::testing {
namespace {

const std::string vdeSwitch = "/usr/bin/vde_switch";

// A link's folder as a later run finds it; a name of its own, outside
// the prefix that other tests' sweeps look for.
std::string leftoverFolder() {
    char folder[] = "/tmp/loadgen-daemon-test-XXXXXX";
    return mkdtemp(folder) ? folder : "";
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(NamespacePairSupport, APidFileWhosePidWentToAnotherProgramSignalsNothing) {
    const std::string folder = leftoverFolder();
    ASSERT_FALSE(folder.empty());
    SpawnOptions options;
    options.program = "/bin/sleep";
    Child other({"60"}, options);
    ASSERT_TRUE(processRuns(other.pid));
    std::ofstream(folder + "/server.pid") << other.pid << "\n";

    removeVdeFolder(folder);

    EXPECT_TRUE(processRuns(other.pid)) << "the sweep signalled pid " << other.pid << ", which runs sleep";
    EXPECT_FALSE(exists(folder));
    other.sendSignal(SIGKILL);
}

// Starts a switch by `program` and `arguments` (its own arguments after
// them), sweeps its folder and checks that the switch ended with it.
void expectSweepEndsSwitch(const std::string& program, std::vector<std::string> arguments) {
    const std::string folder = leftoverFolder();
    ASSERT_FALSE(folder.empty());
    arguments.insert(arguments.end(),
                     {"--hub", "--sock", folder + "/server", "--daemon", "--pidfile", folder + "/server.pid"});
    SpawnOptions options;
    options.program = program;
    ChildResult started = runProgram(arguments, options);
    ASSERT_EQ(started.exitCode, 0) << started.err;
    // The daemon writes its pid file after the command that started it
    // has returned.
    pid_t daemon = 0;
    for (int look = 0; look < 1000 && !(std::ifstream(folder + "/server.pid") >> daemon); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(daemon, 0) << "no pid file from vde_switch in 10 s";
    ASSERT_TRUE(processRuns(daemon));

    removeVdeFolder(folder);

    // The sweep waits up to a second for SIGTERM, then kills: the daemon
    // has ended when it returns, bar the moment the kernel takes to reap it.
    for (int look = 0; look < 100 && processRuns(daemon); ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(processRuns(daemon)) << "the sweep left vde_switch " << daemon << " running";
    if (processRuns(daemon)) kill(daemon, SIGKILL);
    EXPECT_FALSE(exists(folder));
}

TEST(NamespacePairSupport, APidFileOfARunningDaemonEndsIt) {
    if (access(vdeSwitch.c_str(), X_OK) != 0) GTEST_SKIP() << "needs vde2's vde_switch";
    expectSweepEndsSwitch(vdeSwitch, {});
}

// A delayed link's switches start through `ip netns exec`, each in a mount
// namespace of its own. In a chroot their program reads from the test's
// namespace as a path under the chroot's folder on the host, not as
// /usr/bin/vde_switch, and the sweep once took them for other programs and
// left them running. Here the switch runs its program from a bind mount
// that only its own mount namespace has: a path that the test's namespace
// cannot reach, on any host.
TEST(NamespacePairSupport, ADaemonWhoseProgramReadsAsAnotherPathIsEnded) {
    const std::string unshare = "/usr/bin/unshare";
    if (access(vdeSwitch.c_str(), X_OK) != 0) GTEST_SKIP() << "needs vde2's vde_switch";
    if (geteuid() != 0 || access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "a bind mount needs root and unshare";
    const std::string elsewhere = leftoverFolder();
    ASSERT_FALSE(elsewhere.empty());
    expectSweepEndsSwitch(unshare, {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                    "mount --bind /usr/bin \"$0\" && exec \"$0\"/vde_switch \"$@\"", elsewhere});
    rmdir(elsewhere.c_str());
}

// A pid that the sweep cannot hold (a thread's, not a process's) is not
// passed over in silence: the test's output names the pid file, the pid
// and why.
TEST(NamespacePairSupport, APidThatCannotBeHeldIsNamedWithTheReason) {
    const std::string folder = leftoverFolder();
    ASSERT_FALSE(folder.empty());
    std::promise<pid_t> thread;
    std::promise<void> release;
    std::thread other([&] {
        thread.set_value(gettid());
        release.get_future().wait();
    });
    const pid_t tid = thread.get_future().get();
    std::ofstream(folder + "/server.pid") << tid << "\n";

    ::testing::internal::CaptureStderr();
    removeVdeFolder(folder);
    const std::string said = ::testing::internal::GetCapturedStderr();

    release.set_value();
    other.join();
    // The reason is the kernel's: a thread's pid is EINVAL to some
    // kernels, ENOENT to later ones.
    const std::string named =
        folder + "/server.pid: " + vdeSwitch + " " + std::to_string(tid) + " not ended: pidfd_open: ";
    EXPECT_EQ(said.substr(0, named.size()), named) << said;
    EXPECT_GT(said.size(), named.size() + 1) << "no reason given: " << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "not one line: " << said;
    EXPECT_FALSE(exists(folder));
}

}  // namespace
}  // namespace loadgen::testing
