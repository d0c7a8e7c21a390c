// SPDX-License-Identifier: Apache-2.0
// A server with many peers at once: what each costs it, that it goes on
// serving under a small task limit, and that streams share it fairly.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "run/processors.h"
#include "support/child_process.h"
#include "support/control_group.h"
#include "support/expected_output.h"
#include "support/loopback.h"
#include "support/summary.h"
#include "support/timing.h"

namespace loadgen::testing {
namespace {

// The server's threads besides its loops: the coordinator, the progress
// reporter, the duration timer and the accept loop; and one of the runtime
// underneath, under qemu-user (its RCU thread) or ThreadSanitizer (its
// background thread).
constexpr long fixedServerThreads = emulated || instrumented ? 5 : 4;

// Idle peers of one server, closed when they go.
struct Peers {
    ~Peers() {
        for (int fd : fds) close(fd);
    }
    // Connects `count` more; false at the first that fails.
    bool connect(int port, int count) {
        for (int i = 0; i < count; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = loopbackAddress(port);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                if (fd >= 0) close(fd);
                return false;
            }
            fds.push_back(fd);
        }
        return true;
    }
    std::vector<int> fds;
};

// Raises the soft open-files limit to the hard one; returns what it is now.
rlim_t raiseOpenFilesLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// Sends `mebibytes` to the server on a connection of its own.
bool streamTo(int port, int mebibytes) {
    Peers one;
    if (!one.connect(port, 1)) return false;
    std::vector<char> block(1 << 20);
    for (int i = 0; i < mebibytes; ++i) {
        size_t sent = 0;
        while (sent < block.size()) {
            ssize_t n = send(one.fds[0], block.data() + sent, block.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
    }
    return true;
}

// Gives the accept loop time to take every connection the kernel has
// completed for it.
void settle() { std::this_thread::sleep_for(emulated ? 3s : 1s); }

TEST(HeavyPeersEndToEnd, TenThousandIdlePeersCostNoThreadAndLittleMemory) {
    constexpr int peerCount = 10'000;
    // The peers' ends here and the server's ends there, each within a
    // process's own limit; the server raises its soft limit itself.
    if (raiseOpenFilesLimit() < peerCount + 100) GTEST_SKIP() << "the hard open-files limit is below 10,100";
    if (emulated) GTEST_SKIP() << "qemu-user's own descriptors and memory would be counted with the server's";
    Child server({"-mode", "server", "-port", "0", "-dur", "60"});
    int port = startedServerPort(server);
    ASSERT_GT(port, 0) << server.out;
    Peers few;
    ASSERT_TRUE(few.connect(port, 100));
    settle();
    const long baseline = residentBytes(server.pid);
    Peers many;
    ASSERT_TRUE(many.connect(port, peerCount));
    settle();
    const long threads = threadCount(server.pid);
    const long grown = residentBytes(server.pid) - baseline;
    EXPECT_LE(threads, usableProcessors() + fixedServerThreads);
    EXPECT_LT(grown, peerCount * 1024L) << grown / peerCount << " bytes a peer";
    EXPECT_TRUE(streamTo(port, 64));
    server.sendSignal(SIGTERM);
    server.finish(10s);
}

TEST(HeavyPeersEndToEnd, ServerUnderASmallTaskLimitServesAThousandIdlePeersAndOneMore) {
    if (raiseOpenFilesLimit() < 1100) GTEST_SKIP() << "the hard open-files limit is below 1,100";
    std::string whyNot;
    std::unique_ptr<ControlGroup> group = ControlGroup::make(Controller::pids, 64, whyNot);
    if (!group) GTEST_SKIP() << whyNot;
    std::unique_ptr<Child> server = group->start({"-mode", "server", "-port", "0", "-dur", "60"});
    int port = startedServerPort(*server);
    ASSERT_GT(port, 0) << server->out;
    Peers idle;
    ASSERT_TRUE(idle.connect(port, 1000));
    settle();
    EXPECT_LE(group->tasks(), usableProcessors() + fixedServerThreads);
    EXPECT_TRUE(streamTo(port, 64));
    server->sendSignal(SIGTERM);
    ChildResult result = server->finish(10s);
    EXPECT_EQ(result.out.find("Accept error:"), std::string::npos) << result.out;
}

// How long the threads of a process have been runnable but waiting for a
// processor, in seconds (the second field of each thread's schedstat).
double secondsWaitingForAProcessor(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double waited = 0;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
        std::ifstream stat(task.path() / "schedstat");
        uint64_t running = 0, waiting = 0;
        if (stat >> running >> waiting) waited += static_cast<double>(waiting) / 1e9;
    }
    return waited;
}

TEST(HeavyPeersEndToEnd, EightStreamsShareTheServerFairly) {
    // Under a sanitizer or an emulator the eight instrumented clients on two
    // processors pace themselves, and their rates say nothing of the server.
    if (instrumented || emulated) GTEST_SKIP() << "fairness is measured by a native build";
    Child server({"-mode", "server", "-port", "0", "-dur", "30"});
    int port = startedServerPort(server);
    ASSERT_GT(port, 0) << server.out;
    constexpr double seconds = 3;
    std::vector<std::unique_ptr<Child>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Child>(
            std::vector<std::string>{"-mode", "client", "-addr", "127.0.0.1:" + std::to_string(port), "-dur", "3"}));
    }
    // What the host took from each client: the time its threads waited for
    // a processor, read just before its end. A stream the server starves
    // waits in send, asleep, which is not counted; a client the host's other
    // load starves waits runnable, and is counted.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 0.95));
    std::vector<double> waited;
    for (auto& client : clients) waited.push_back(secondsWaitingForAProcessor(client->pid));
    std::vector<double> rates;
    const std::regex rate(rateLine);
    for (size_t i = 0; i < clients.size(); ++i) {
        ChildResult result = clients[i]->finish(30s);
        std::smatch found;
        ASSERT_TRUE(std::regex_search(result.out, found, rate)) << result.out;
        // The rate over the time the client had a processor to send with.
        const double ran = seconds - std::min(waited[i], seconds * 0.9);
        rates.push_back(std::stod(found[1]) * seconds / ran);
    }
    server.sendSignal(SIGTERM);
    server.finish(10s);
    // Against the fair share, not the fastest: with ten busy threads on two
    // processors the scheduler gives one receive loop's streams twice what
    // the other's get in some runs, and a lucky stream more still. A stream
    // the server starves falls far below a quarter of the mean, whatever
    // the host took from its client.
    const double fairShare = std::accumulate(rates.begin(), rates.end(), 0.0) / static_cast<double>(rates.size());
    const double slowest = *std::min_element(rates.begin(), rates.end());
    EXPECT_GT(slowest, 0);
    EXPECT_GE(slowest * 4, fairShare) << "slowest " << slowest << " MB/s, fair share " << fairShare << " MB/s";
}

}  // namespace
}  // namespace loadgen::testing
