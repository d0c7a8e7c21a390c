// SPDX-License-Identifier: Apache-2.0
// The program under faults and load: many peers, peers that reset, an
// open-files limit, servers that vanish, buffers that cannot be allocated.
// Loopback only, a few seconds each.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "load/task_room.h"
#include "run/messages.h"
#include "run/processors.h"
#include "support/child_process.h"
#include "support/control_group.h"
#include "support/expected_output.h"
#include "support/loopback.h"
#include "support/summary.h"
#include "support/timing.h"

namespace loadgen::testing {
namespace {

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connection to 127.0.0.1:port made within `wait`; -1 when it was not.
int connectWithin(int port, std::chrono::milliseconds wait) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(port);
    static_cast<void>(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    pollfd p{fd, POLLOUT, 0};
    int error = -1;
    socklen_t length = sizeof error;
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listening IPv4 socket on loopback that never accepts (the kernel still
// completes connections into its queue of `backlog`); -1 when it cannot be
// made.
int listenOnLoopback(int& port, int backlog = 4) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

void resetAndClose(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

void raiseOwnOpenFilesLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(HeavyFaultEndToEnd, ServerHoldsAThousandPeersSomeStreamingSomeResetting) {
    raiseOwnOpenFilesLimit();
    Child server({"-mode", "server", "-port", "0", "-dur", "3"});
    int port = startedServerPort(server);
    ASSERT_GT(port, 0) << server.out;
    std::vector<int> peers;
    for (int i = 0; i < 1000; ++i) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0) << "peer " << i;
        peers.push_back(fd);
    }
    std::vector<char> block(65536);
    // A full socket may refuse a block (EAGAIN); a reset or a closed
    // connection means the server let a streaming peer down.
    std::vector<size_t> sentBytes(peers.size());
    size_t failedSends = 0;
    auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        for (size_t i = 0; i < peers.size(); i += 2) {
            ssize_t sent = send(peers[i], block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) sentBytes[i] += static_cast<size_t>(sent);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ++failedSends;
        }
    }
    EXPECT_EQ(failedSends, 0u);
    for (size_t i = 0; i < peers.size(); i += 2) EXPECT_GT(sentBytes[i], 0u) << "peer " << i;
    for (size_t i = 1; i < peers.size(); i += 10) {
        resetAndClose(peers[i]);
        peers[i] = -1;
    }
    ChildResult result = server.finish(10s);
    for (int fd : peers) {
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(result.exitCode, 0);
    // The started line, progress only, the summary: nothing from the peers.
    EXPECT_TRUE(
        matchedThenSummary(result, anyProgress + serverStartedOn(std::to_string(port)) + anyProgress, lasts(3)));
}

// True when the server has closed this peer's connection.
bool closedByServer(int fd) {
    char byte;
    ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Sends `blocks` blocks of 64 KiB, more than the socket buffers hold, so
// that they only go out if the server really reads them. A send that waits
// longer than a busy host would ever need fails, so that a peer nobody reads
// fails the test instead of hanging it.
bool streams(int fd, int blocks) {
    timeval patience{30, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience) != 0) return false;
    std::vector<char> block(65536);
    for (int i = 0; i < blocks; ++i) {
        if (send(fd, block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size())) return false;
    }
    return true;
}

// Streams to each peer the server still held open, and returns how many of
// them it refused after all: a peer taken from the queue just now may be
// closed only as it is streamed to. Refused, it is closed; served, it
// takes every block; one that is neither fails the test.
int refusedAsStreamedTo(const std::vector<int>& served) {
    int refused = 0;
    for (int fd : served) {
        if (streams(fd, 64)) continue;
        EXPECT_TRUE(closedByServer(fd)) << "a peer neither refused nor read";
        ++refused;
    }
    return refused;
}

// The kernel spreads the peers over the receive loops' listeners by a hash
// of their addresses and of the network namespace, so that which loops run
// short of descriptors first differs between the host's namespace and a
// fresh one: the test runs in both.
class HeavyFaultAtTheOpenFilesLimit : public ::testing::TestWithParam<bool> {};

// Waits until no peer is queued on `port`, or until a second before a
// server of `seconds`, spawned at `spawned`, would end: refusals come a
// wake-up apart, and a loaded host may still be giving every queue its
// turn, but a peer still queued then was left there for the whole run.
// The second leaves the peers to be sorted while the server still runs.
void waitUntilNoneQueued(int port, std::chrono::steady_clock::time_point spawned, std::chrono::seconds seconds) {
    const auto latest = spawned + seconds - 1s;
    while (peersQueuedOn(port) != 0 && std::chrono::steady_clock::now() < latest) {
        std::this_thread::sleep_for(20ms);
    }
}

TEST_P(HeavyFaultAtTheOpenFilesLimit, EachPeerIsServedOrRefusedOnceAndNoneIsLeftQueued) {
    // qemu-user opens descriptors of its own as the program runs, under the
    // same limit: it takes the slots the loops give up to refuse a peer.
    if (emulated) GTEST_SKIP() << "the emulator's own descriptors count against the limit too";
    if (GetParam()) {
        std::string whyNot;
        if (!enterOwnNetwork(whyNot)) GTEST_SKIP() << whyNot;
    }
    SpawnOptions limited;
    limited.openFilesLimit = 40;
    // At the exit the leak check opens /proc/<pid>/task, and a server at its
    // limit may have no descriptor left to give it: that fails the run
    // without a leak. Leaks are looked for in the runs with descriptors free.
    if (sanitizer.find("address") != std::string_view::npos) {
        const char* options = getenv("ASAN_OPTIONS");  // the later of two settings holds
        limited.environment = {std::string("ASAN_OPTIONS=") + (options ? options : "") + ":detect_leaks=0"};
    }
    const auto spawned = std::chrono::steady_clock::now();
    Child server({"-mode", "server", "-port", "0", "-dur", "5"}, limited);
    int port = startedServerPort(server);
    ASSERT_GT(port, 0) << server.out;
    std::vector<int> peers;
    for (int i = 0; i < 60; ++i) peers.push_back(connectTo(port));
    ASSERT_GE(peers.front(), 0);

    // While the peers hold on, the server waits instead of retrying.
    double before = cpuSeconds(server.pid);
    std::this_thread::sleep_for(2s);
    double used = cpuSeconds(server.pid) - before;
    EXPECT_GE(before, 0);
    EXPECT_LT(used, 0.3);
    // Every peer is either taken while a descriptor was free, and served,
    // or refused; none waits in a listener's queue that no loop takes from.
    // Which ones is the kernel's to choose.
    waitUntilNoneQueued(port, spawned, 5s);
    EXPECT_EQ(peersQueuedOn(port), 0);
    int refused = 0;
    std::vector<int> served;
    for (int fd : peers) {
        if (fd < 0) continue;
        if (closedByServer(fd)) {
            ++refused;
        } else {
            served.push_back(fd);
        }
    }
    ASSERT_FALSE(served.empty());
    refused += refusedAsStreamedTo(served);

    ChildResult result = server.finish(20s);
    for (int fd : peers) {
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(result.exitCode, 0) << "signal " << result.signal << "\n" << result.out << result.err;
    const std::regex failure("Accept error: accept tcp \\[::\\]:" + std::to_string(port) +
                             ": accept: too many open files\n");
    long lines =
        std::distance(std::sregex_iterator(result.out.begin(), result.out.end(), failure), std::sregex_iterator());
    EXPECT_GE(refused, 1);
    EXPECT_EQ(lines, refused);
    // Nothing but the started line, progress and those failures.
    ChildResult rest = result;
    rest.out = std::regex_replace(result.out, failure, "");
    EXPECT_TRUE(matchedThenSummary(rest, anyProgress + serverStartedOn("[0-9]+") + anyProgress, lasts(5)));
}

INSTANTIATE_TEST_SUITE_P(Namespaces, HeavyFaultAtTheOpenFilesLimit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& fresh) {
                             return fresh.param ? "InAFreshNetworkNamespace" : "InTheHostsNetworkNamespace";
                         });

// The program with a preload of tests/support/ and its one setting.
SpawnOptions preloaded(const char* library, const std::string& setting) {
    SpawnOptions options;
    options.environment = {std::string("LD_PRELOAD=") + library, setting};
    return options;
}

// The program with its 64 KiB buffers failing to allocate, `count` times.
SpawnOptions failingBuffers(int count) {
    return preloaded(LOADGEN_FAILING_ALLOC, "LOADGEN_TEST_FAILED_ALLOCATIONS=" + std::to_string(count));
}

constexpr const char* ownAllocatorReason = "sanitizers bring an allocator of their own";

// At the open-files limit, the line for the first peer refused cannot be
// allocated: that step ends with the out-of-memory line, and its loop goes
// on. Every peer is still served or refused, none is left queued, and the
// peers the loop serves are read to the end.
TEST(HeavyFaultEndToEnd, ALoopWhoseRefusalLineCannotBeAllocatedGoesOnServing) {
    if (instrumented) GTEST_SKIP() << ownAllocatorReason;
    if (emulated) GTEST_SKIP() << "the emulator's own descriptors count against the limit too";
    SpawnOptions limited = preloaded(LOADGEN_FAILING_ALLOC, "LOADGEN_TEST_FAILED_AFTER_ACCEPT=1");
    limited.openFilesLimit = 40;
    const auto spawned = std::chrono::steady_clock::now();
    Child server({"-mode", "server", "-port", "0", "-dur", "4"}, limited);
    int port = startedServerPort(server);
    ASSERT_GT(port, 0) << server.out;
    std::vector<int> peers;
    for (int i = 0; i < 60; ++i) peers.push_back(connectTo(port));
    ASSERT_GE(peers.front(), 0);
    ASSERT_TRUE(server.waitForOutput(std::string(outOfMemoryLine), 10s)) << server.out;
    waitUntilNoneQueued(port, spawned, 4s);
    EXPECT_EQ(peersQueuedOn(port), 0);
    int refused = 0;
    std::vector<int> served;
    for (int fd : peers) {
        if (fd < 0) continue;
        if (closedByServer(fd)) {
            ++refused;
        } else {
            served.push_back(fd);
        }
    }
    ASSERT_FALSE(served.empty());
    refused += refusedAsStreamedTo(served);
    ChildResult result = server.finish(20s);
    for (int fd : peers) {
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(result.exitCode, 0);
    const std::regex lines("Accept error: accept tcp \\[::\\]:" + std::to_string(port) +
                           ": accept: too many open files\n|" + std::string(outOfMemoryLine));
    // One line a refused peer: its refusal, or the step's out-of-memory line.
    EXPECT_EQ(std::distance(std::sregex_iterator(result.out.begin(), result.out.end(), lines), std::sregex_iterator()),
              refused);
}

TEST(FaultEndToEnd, AReceiveLoopWithoutItsBufferIsLeftOutAndTheOthersServeEveryPeer) {
    if (instrumented) GTEST_SKIP() << ownAllocatorReason;
    if (usableProcessors() < 2) GTEST_SKIP() << "needs two processors, so that a second loop is left";
    Child server({"-mode", "server", "-port", "0", "-dur", "3"}, failingBuffers(1));
    int port = startedServerPort(server);
    ASSERT_GT(port, 0) << server.out;
    // Spread over every loop in turn: each peer must still be served.
    for (int i = 0; i < 4; ++i) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(streams(fd, 64)) << "peer " << i;
        close(fd);
    }
    ChildResult result = server.finish();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(matchedThenSummary(result, anyProgress + serverStartedOn("[0-9]+") + anyProgress, lasts(3)));
}

TEST(FaultEndToEnd, AServerWithoutAnyReceiveLoopSaysSoAndEnds) {
    if (instrumented) GTEST_SKIP() << ownAllocatorReason;
    // A failure to listen names the port as it was asked for.
    ChildResult result = runProgram({"-mode", "server", "-port", "0", "-dur", "30"}, failingBuffers(1000));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(printedThenSummary(result, "Listen error: listen tcp :0: start receiver: cannot allocate memory\n",
                                   endsAtOnce()));
}

TEST(FaultEndToEnd, ClientOutOfMemorySaysSoOnceAndEnds) {
    if (instrumented) GTEST_SKIP() << ownAllocatorReason;
    int port = 0;
    int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0);
    const std::string portText = std::to_string(port);
    ChildResult result =
        runProgram({"-mode", "client", "-addr", "127.0.0.1:" + portText, "-dur", "30"}, failingBuffers(1));
    close(listener);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(matchedThenSummary(result,
                                   clientConnected + "127\\.0\\.0\\.1:" + portText +
                                       "\nWrite error: write tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:" + portText +
                                       ": allocate: cannot allocate memory\n",
                                   endsAtOnce()));
}

TEST(FaultEndToEnd, ClientOfAServerThatOnlyResetsGivesOneWriteError) {
    int port = 0;
    int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0);
    std::thread resetter([listener] {
        pollfd wait{listener, POLLIN, 0};
        if (poll(&wait, 1, 5000) != 1) return;
        int connection = accept(listener, nullptr, nullptr);
        // Past the connect, so the reset meets the client's writes.
        std::this_thread::sleep_for(200ms);
        resetAndClose(connection);
    });
    ChildResult result = runProgram({"-mode", "client", "-addr", "127.0.0.1:" + std::to_string(port), "-dur", "30"});
    resetter.join();
    close(listener);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_LT(result.seconds, 5.0);
    // Far below its duration: the failure ends the only counted task.
    EXPECT_TRUE(matchedThenSummary(result, clientWriteFailure, RunLength{0, 5}));
}

// The run's duration is a deadline: a peer that takes nothing, or a connect
// that is never answered, cannot hold the client past it.
TEST(FaultEndToEnd, APeerThatNeverReadsCannotHoldTheClientPastItsDuration) {
    int port = 0;
    int listener = listenOnLoopback(port);  // completes connections, never reads
    ASSERT_GE(listener, 0);
    const std::string portText = std::to_string(port);
    ChildResult result = runProgram({"-mode", "client", "-addr", "127.0.0.1:" + portText, "-dur", "1"});
    close(listener);
    EXPECT_EQ(result.exitCode, 0);
    // The socket's buffers took what they could; the write held up at the
    // stop is not counted.
    EXPECT_TRUE(matchedThenSummary(result, oneSecondClientRun("127\\.0\\.0\\.1:" + portText), lasts(1)));
}

TEST(FaultEndToEnd, AConnectNeverAnsweredEndsAtTheDurationAsATimeout) {
    // A queue of one, filled: the kernel drops further SYNs, as a
    // firewall that drops them would.
    int port = 0;
    int listener = listenOnLoopback(port, 0);
    ASSERT_GE(listener, 0);
    std::vector<int> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(connectWithin(port, 100ms));
    int probe = connectWithin(port, 200ms);
    if (probe >= 0) {
        close(probe);
        for (int fd : queued) close(fd);
        close(listener);
        GTEST_SKIP() << "this kernel answers past a full queue";
    }
    ChildResult result = runProgram({"-mode", "client", "-addr", "127.0.0.1:" + std::to_string(port), "-dur", "1"});
    for (int fd : queued) close(fd);
    close(listener);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(matchedThenSummary(result,
                                   optional(progress(1)) + "Dial error: dial tcp 127\\.0\\.0\\.1:" +
                                       std::to_string(port) + ": i/o timeout\n" + optional(progress(1)),
                                   lasts(1)));
}

TEST(FaultEndToEnd, WithoutStandardDescriptorsTheStreamIsZerosOnly) {
    // Had the connection taken descriptor 1, the client's own lines would
    // be in the stream.
    int port = 0;
    int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0);
    size_t received = 0, nonZero = 0;
    std::thread receiver([&] {
        pollfd wait{listener, POLLIN, 0};
        if (poll(&wait, 1, 10000) != 1) return;
        int connection = accept(listener, nullptr, nullptr);
        char buffer[65536];
        for (ssize_t got; (got = read(connection, buffer, sizeof buffer)) > 0;) {
            received += static_cast<size_t>(got);
            nonZero += static_cast<size_t>(std::count_if(buffer, buffer + got, [](char c) { return c != 0; }));
        }
        close(connection);
    });
    SpawnOptions options;
    options.closedDescriptors = {STDIN_FILENO, STDOUT_FILENO};
    ChildResult result =
        runProgram({"-mode", "client", "-addr", "127.0.0.1:" + std::to_string(port), "-dur", "1"}, options);
    receiver.join();
    close(listener);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_GT(received, 0u);
    EXPECT_EQ(nonZero, 0u) << "of " << received;
}

// At the smallest open-files limits a peer is served or refused, never left
// in the queue for the whole run: a server that could not hold its spare
// descriptor once printed one Accept error and then let the next peer
// wait, while its client reported the rate of the kernel's queue. Which
// limits give which depends on the number of receive loops; whatever the
// limit, the server fails at its start, serves the client, or refuses it.
TEST(FaultEndToEnd, AtTinyOpenFilesLimitsAPeerIsServedOrRefused) {
    // LeakSanitizer's check at the exit needs descriptors of its own.
    if (instrumented || emulated) GTEST_SKIP() << "a sanitizer's or an emulator's own descriptors count too";
    for (unsigned long limit = 4; limit <= 12; ++limit) {
        SCOPED_TRACE("open-files limit " + std::to_string(limit));
        SpawnOptions few;
        few.openFilesLimit = limit;
        Child server({"-mode", "server", "-port", "0", "-dur", std::to_string(outlastsItsClients)}, few);
        const int port = startedServerPort(server, 5s);
        if (port < 0) {
            ChildResult failed = server.finish();
            EXPECT_EQ(failed.exitCode, 1);
            EXPECT_TRUE(matchedThenSummary(failed, "Listen error: listen tcp :0: [a-z ]+: too many open files\n",
                                           endsAtOnce()));
            continue;
        }
        ChildResult client = runProgram({"-mode", "client", "-addr", "127.0.0.1:" + std::to_string(port), "-dur", "1"});
        server.sendSignal(SIGTERM);
        ChildResult served = server.finish();
        EXPECT_EQ(served.signal, SIGTERM) << "exit " << served.exitCode << "\n" << served.out << served.err;
        const bool refused = served.out.find("Accept error:") != std::string::npos;
        if (refused) {
            EXPECT_EQ(client.exitCode, 1) << client.out;
            EXPECT_TRUE(matchedThenSummary(client, clientWriteFailure, RunLength{0, 2}));
        } else {
            EXPECT_EQ(client.exitCode, 0) << client.out;
        }
    }
}

// The refusal of workers beyond a pids group's room (load/task_room.h).
const std::string groupRoomFull = "no room for more tasks under pids\\.max of [^\n]+";

// A pids group of its own for a run of thousands of CPU workers: the
// program meets a task limit without taking the machine's process table
// from everyone else.
struct HeavyTaskLimitEndToEnd : ::testing::Test {
    void SetUp() override {
        if (emulated) {
            GTEST_SKIP() << "qemu-user starts each of thousands of threads as a host thread, over a minute in all";
        }
        std::string whyNot;
        group = ControlGroup::make(Controller::pids, taskLimit, whyNot);
        if (!group) GTEST_SKIP() << whyNot;
    }

    // ThreadSanitizer starts each thread far slower (44 s for 4,096 on a
    // quiet machine, over a minute on a busy one): a lower limit there.
    static constexpr int64_t taskLimit = instrumented ? 1024 : 4096;
    std::unique_ptr<ControlGroup> group;
};

TEST_F(HeavyTaskLimitEndToEnd, MoreCpuWorkersThanTheLimitLeaveItsReserve) {
    ChildResult result = group->run({"-cpu", "1000000", "-mem", "1", "-dur", "1"}, 120s);
    EXPECT_EQ(result.exitCode, 1) << "signal " << result.signal;
    // Starting thousands of threads may take longer than a progress tick,
    // so reports may come anywhere. The group's reserve leaves the memory
    // worker its thread.
    EXPECT_TRUE(matchedThenSummary(result,
                                   anyProgress + cpuStarted + anyProgress +
                                       "CPU error: started [0-9]+ of 1000000 workers: " + groupRoomFull + "\n" +
                                       anyProgress + memoryAllocated("1") + anyProgress,
                                   RunLength{1, 120}));
    EXPECT_TRUE(progressCountsUp(result, 0));
    std::smatch started;
    ASSERT_TRUE(std::regex_search(result.out, started, std::regex("started ([0-9]+) of")));
    EXPECT_LE(std::stol(started[1]), taskLimit - groupTaskReserve(taskLimit));
    EXPECT_GT(std::stol(started[1]), taskLimit / 2);
}

// A group sized for its load runs all of it: beside the workers the
// program and a probe need a few tasks, not a shared table's hundreds.
TEST(TaskLimitEndToEnd, AGroupSizedForItsLoadRunsAllOfIt) {
    struct Case {
        uint64_t limit;
        int cpu;
    };
    const std::string expected = anyProgress + cpuStarted + anyProgress + memoryAllocated("1") + anyProgress;
    for (const Case c : {Case{16, 4}, Case{40, 8}}) {
        std::string whyNot;
        std::unique_ptr<ControlGroup> group = ControlGroup::make(Controller::pids, c.limit, whyNot);
        if (!group) GTEST_SKIP() << whyNot;
        // The room is weighed as the workers start, so no time need pass.
        ChildResult result = group->run({"-cpu", std::to_string(c.cpu), "-mem", "1", "-dur", "0"});
        EXPECT_EQ(result.exitCode, 0) << "pids.max " << c.limit << ": " << result.out;
        EXPECT_TRUE(matchedThenSummary(result, expected, endsAtOnce())) << "pids.max " << c.limit;
    }
}

// While the run holds the most workers its group's room allows, another
// process of the group (a shell, kubectl exec, a liveness probe) still
// starts, and so do the ones it starts.
TEST_F(HeavyTaskLimitEndToEnd, AProbeInTheGroupStartsWhileTheWorkersRun) {
    std::unique_ptr<Child> run = group->start({"-cpu", "100000", "-dur", "4"});
    // Printed once every worker has been started.
    ASSERT_TRUE(run->waitForOutput(std::string(cpuStarted), 120s)) << run->out;
    ChildResult probe = group->runShell("i=0; while [ $i -lt 20 ]; do /bin/true || exit 1; i=$((i + 1)); done");
    EXPECT_EQ(probe.exitCode, 0) << probe.err;
    ChildResult result = run->finish(120s);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(
        std::regex_search(result.out, std::regex("CPU error: started [0-9]+ of 100000 workers: " + groupRoomFull)))
        << result.out;
}

// A pids group with room for the program's main thread alone: the progress
// reporter cannot start, and says so. A run without a load ends at once.
TEST(FaultEndToEnd, AReporterThatCannotStartSaysSoAndTheRunFails) {
    if (instrumented) GTEST_SKIP() << "a sanitizer starts threads of its own";
    if (emulated) GTEST_SKIP() << "qemu-user starts threads of its own";
    std::string whyNot;
    std::unique_ptr<ControlGroup> group = ControlGroup::make(Controller::pids, 1, whyNot);
    if (!group) GTEST_SKIP() << whyNot;
    ChildResult result = group->run({"-dur", "1"}, 30s);
    EXPECT_EQ(result.exitCode, 1) << "signal " << result.signal;
    EXPECT_TRUE(matchedThenSummary(result, "Progress error: start task: resource temporarily unavailable\n", lasts(0)))
        << result.out;
}

// RLIMIT_NPROC counts every task of the user, so workers that took it all
// would keep the user's other sessions from starting anything. Run as a
// user of its own, since root may exceed the limit, and since the tasks of
// any other process of that user would count too: a second suite run
// beside this one (CI runs several) runs this same test.
TEST(HeavyFaultEndToEnd, MoreCpuWorkersThanTheUsersTaskLimitLeaveItsReserve) {
    if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root here";
    if (emulated) GTEST_SKIP() << "qemu-user's own threads count against the user's limit too";
    if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "util-linux's setpriv and prlimit are not installed";
    }
    // Where that user can run it: the build tree may sit in a private home.
    char folder[] = "/tmp/loadgen-nproc-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string copy = std::string(folder) + "/loadgen";
    const std::string install = "cp '" + std::string(LOADGEN_BINARY) + "' '" + copy + "' && chmod 755 '" +
                                std::string(folder) + "' '" + copy + "'";
    ASSERT_EQ(std::system(install.c_str()), 0);
    constexpr int64_t userLimit = 400;
    SpawnOptions asNobody;
    asNobody.program = "/usr/bin/setpriv";
    // A uid no account has: above the 16-bit ones and below the ranges that
    // user namespaces map, picked at random for this run.
    const std::string user = std::to_string(0x40000000 + std::random_device{}() % 0x10000000);
    ChildResult result = runProgram({"--reuid=" + user, "--regid=" + user, "--clear-groups", "/usr/bin/prlimit",
                                     "--nproc=" + std::to_string(userLimit), copy, "-cpu", "100000", "-dur", "1"},
                                    asNobody);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    // A sanitizer's thread starts may take longer than a progress tick.
    EXPECT_TRUE(matchedThenSummary(
        result,
        anyProgress + cpuStarted + anyProgress +
            "CPU error: started [0-9]+ of 100000 workers: no room for more tasks under RLIMIT_NPROC\n" + anyProgress,
        RunLength{1, 60}));
    std::smatch started;
    ASSERT_TRUE(std::regex_search(result.out, started, std::regex("started ([0-9]+) of")));
    EXPECT_LE(std::stol(started[1]), userLimit - taskReserve(userLimit));
    EXPECT_GT(std::stol(started[1]), userLimit / 4);
}

// Each worker's thread costs the memory group about 32 KiB of kernel stack
// and structures: 5,000 of them in 64 MiB were killed by the OOM killer
// with no line. The workers that fit run; the rest are refused as a failed
// thread start is.
TEST(HeavyFaultEndToEnd, MoreCpuWorkersThanTheMemoryGroupHoldsStillEndsTheRun) {
    if (instrumented) GTEST_SKIP() << "a sanitizer's threads cost far more than the program's own";
    if (emulated) GTEST_SKIP() << "the emulator's own memory is charged to the group beside the program's";
    std::string whyNot;
    std::unique_ptr<ControlGroup> group = ControlGroup::make(Controller::memory, 64 << 20, whyNot);
    if (!group) GTEST_SKIP() << whyNot;
    ChildResult result = group->run({"-cpu", "5000", "-dur", "1"}, 60s);
    EXPECT_EQ(result.exitCode, 1) << "signal " << result.signal;
    EXPECT_TRUE(matchedThenSummary(result,
                                   anyProgress + cpuStarted + anyProgress +
                                       "CPU error: started [0-9]+ of 5000 workers: cannot allocate memory\n" +
                                       anyProgress,
                                   RunLength{1, 30}));
    std::smatch started;
    ASSERT_TRUE(std::regex_search(result.out, started, std::regex("started ([0-9]+) of")));
    EXPECT_GT(std::stol(started[1]), 500);
}

// Every poll and epoll_wait of the program after the first `passing`
// fails, as when the kernel has no memory for a poll table.
SpawnOptions failingPolls(int passing) {
    return preloaded(LOADGEN_FAILING_POLL, "LOADGEN_TEST_POLLS_BEFORE_FAILURE=" + std::to_string(passing));
}

constexpr const char* ownInterceptorsReason = "sanitizers want their runtime first and intercept poll themselves";

// Its waits fail from the first, in every receive loop: one line for the
// whole spell, not one for each loop or retry, and the run still ends on
// time.
TEST(FaultEndToEnd, AServerWhoseWaitsFailPrintsOneAcceptErrorAndEndsOnTime) {
    if (instrumented) GTEST_SKIP() << ownInterceptorsReason;
    ChildResult result = runProgram({"-mode", "server", "-port", "0", "-dur", "2"}, failingPolls(0));
    EXPECT_EQ(result.exitCode, 0);
    std::smatch started;
    ASSERT_TRUE(std::regex_search(result.out, started, std::regex(serverStarted + "([0-9]+)\n"))) << result.out;
    const std::string line = acceptFailure(started[1], "epoll_wait: cannot allocate memory");
    const size_t at = result.out.find(line);
    ASSERT_NE(at, std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(line, at + line.size()), std::string::npos) << result.out;
    ChildResult rest = result;
    rest.out.erase(at, line.size());
    EXPECT_TRUE(matchedThenSummary(rest, anyProgress + serverStartedOn(started[1]) + anyProgress, lasts(2)));
}

// A peer that takes the connection but never reads: once the buffers are
// full the client waits for room, and with every poll failing it must wait
// still, not spin on a processor until the stop.
TEST(FaultEndToEnd, AClientWhosePollsFailWaitsRatherThanSpins) {
    if (instrumented) GTEST_SKIP() << ownInterceptorsReason;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // The dial's one poll passes; the waits for room that follow fail.
    Child client({"-mode", "client", "-addr", addr, "-dur", "4"}, failingPolls(1));
    ASSERT_TRUE(client.waitForOutput(clientConnected + addr + "\n")) << client.out;
    const auto windowStarted = std::chrono::steady_clock::now();
    const double before = cpuSeconds(client.pid);
    std::this_thread::sleep_for(2s);
    const double used = cpuSeconds(client.pid) - before;
    const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStarted).count();
    ChildResult result = client.finish(30s);
    close(listener);
    EXPECT_GE(before, 0);
    EXPECT_LT(used, window / 2) << "the client spun for " << used << " s of " << window << " s";
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_TRUE(std::regex_search(result.out, std::regex(rateLine))) << result.out;
}

}  // namespace
}  // namespace loadgen::testing
