// SPDX-License-Identifier: Apache-2.0
// Server and client on two hosts: network namespaces joined by a veth pair,
// with routing, a hosts file, unanswered addresses and a shaped link. Every
// packet stays inside the namespaces the test made.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <thread>

#include "bandwidth/dialer.h"
#include "support/child_process.h"
#include "support/expected_output.h"
#include "support/namespace_pair.h"
#include "support/summary.h"
#include "support/timing.h"

namespace loadgen::testing {
namespace {

using Side = NamespacePair::Side;

const std::string port = "5001";

std::string regexEscaped(const std::string& text) { return std::regex_replace(text, std::regex("[.\\[\\]]"), "\\$&"); }

// The stream's rate a shaped link carries: each 1,514-byte frame on the
// wire holds 1,448 bytes of it (IPv4, TCP with timestamps, Ethernet header).
double payloadMiBs(int megabits) { return megabits * 1e6 / 8 * 1448.0 / 1514.0 / (1 << 20); }

// A client's rate against the shaped link it ran on. Over the link's rate
// is the fault: counting what the kernel took rather than what arrived read
// 28 % over in 2 s on a 10 Mbit/s link, the send buffer then holding
// megabytes that had not left the machine. Under it is the machine's pace:
// a quiet one keeps the link full within 1 %, but beside four processor
// hogs on two processors a client kept it 89 % full, and in busy CI runs
// 83-87 %, the rate still matching what arrived. How full a busy machine
// keeps a link is bench/shaped_link.sh's to measure.
void expectWithinTheLink(double reportedMiBs, int megabits) {
    const double share = reportedMiBs / payloadMiBs(megabits);
    EXPECT_LE(share, 1.05) << "reported " << reportedMiBs << " MiB/s, payload rate " << payloadMiBs(megabits);
    EXPECT_GE(share, 0.5) << "reported " << reportedMiBs << " MiB/s, payload rate " << payloadMiBs(megabits);
}

class TwoHostsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        hosts = NamespacePair::make(whyNot);
        if (!hosts) GTEST_SKIP() << whyNot;
        ASSERT_TRUE(hosts->writeClientHosts(
            std::string(NamespacePair::serverIpv4) + " server4\n" + NamespacePair::serverIpv6 + " server6\n" +
            NamespacePair::serverIpv6 + " server46\n" + NamespacePair::serverIpv4 + " server46\n" +
            NamespacePair::deadIpv6 + " half\n" + NamespacePair::serverIpv4 + " half\n" + NamespacePair::deadIpv6 +
            " dead\n" + NamespacePair::deadIpv4 + " dead\n"));
    }

    // A server in its namespace for `seconds`, listening once this returns.
    std::unique_ptr<Child> startServer(int seconds) {
        std::unique_ptr<Child> server =
            hosts->start(NamespacePair::server, {"-mode", "server", "-dur", std::to_string(seconds)});
        EXPECT_TRUE(server->waitForOutput(serverStartedOn("5001"), 5s)) << server->out;
        return server;
    }

    std::unique_ptr<NamespacePair> hosts;
};

TEST_F(TwoHostsEndToEnd, ClientReachesTheServerByEitherFamilyAndByName) {
    std::unique_ptr<Child> server = startServer(6);
    const std::string addresses[] = {std::string(NamespacePair::serverIpv4) + ":" + port,
                                     std::string("[") + NamespacePair::serverIpv6 + "]:" + port, "server4:" + port,
                                     "server6:" + port, "server46:" + port};
    std::vector<std::unique_ptr<Child>> clients;
    for (const std::string& addr : addresses) {
        clients.push_back(hosts->start(NamespacePair::client, {"-mode", "client", "-addr", addr, "-dur", "1"}));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        ChildResult result = clients[i]->finish();
        EXPECT_EQ(result.exitCode, 0) << addresses[i];
        EXPECT_TRUE(matchedThenSummary(result, oneSecondClientRun(regexEscaped(addresses[i])), lasts(1)))
            << addresses[i];
    }
    ChildResult served = server->finish();
    EXPECT_TRUE(matchedThenSummary(served, anyProgress + serverStartedOn(port) + anyProgress, lasts(6)));
}

TEST_F(TwoHostsEndToEnd, UnansweredIpv6FallsBackToIpv4AfterTheDelay) {
    // Each round starts two clients at the same moment: one by a name with
    // nothing to wait for, which shows what starting the program costs
    // here and now, and one by "half", whose first address, IPv6, nobody
    // answers. A loaded machine (or an emulator's translation) only ever
    // adds to a start, so one round in which the second connects within
    // the fallback's delay and the slack of the first is enough, while a
    // client that waits for the kernel to give up on the IPv6 address,
    // seconds later, misses in every round.
    constexpr int rounds = 3;
    std::unique_ptr<Child> server = startServer(rounds * 12);
    std::chrono::nanoseconds leastExcess = std::chrono::hours(1);
    for (int round = 0; round < rounds && leastExcess >= fallbackDelay + slack; ++round) {
        auto begin = std::chrono::steady_clock::now();
        std::unique_ptr<Child> direct =
            hosts->start(NamespacePair::client, {"-mode", "client", "-addr", "server4:" + port, "-dur", "1"});
        std::unique_ptr<Child> client =
            hosts->start(NamespacePair::client, {"-mode", "client", "-addr", "half:" + port, "-dur", "1"});
        ASSERT_TRUE(direct->waitForOutput(clientConnected)) << direct->out;
        auto directTook = std::chrono::steady_clock::now() - begin;
        ASSERT_TRUE(client->waitForOutput(clientConnected + "half:5001\n", 5s)) << client->out;
        auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_GE(took, fallbackDelay);
        leastExcess = std::min<std::chrono::nanoseconds>(leastExcess, took - directTook);
        direct->finish();
        ChildResult result = client->finish();
        EXPECT_TRUE(matchedThenSummary(result, oneSecondClientRun("half:5001"), lasts(1)));
    }
    EXPECT_LT(leastExcess, fallbackDelay + slack);
}

TEST_F(TwoHostsEndToEnd, ANameWithOnlyDeadAddressesReportsTheFirstFailure) {
    // Nothing answers neighbour discovery there: the kernel gives up after
    // its probes, and the IPv6 address came first.
    ChildResult result = hosts->run(NamespacePair::client, {"-mode", "client", "-addr", "dead:" + port, "-dur", "30"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(matchedThenSummary(
        result,
        anyProgress + regexEscaped(std::string("Dial error: dial tcp [") + NamespacePair::deadIpv6 + "]:" + port) +
            ": connect: no route to host\n",
        RunLength{0, 10}));
}

TEST_F(TwoHostsEndToEnd, RateOnAShapedLinkIsTheLinksPayloadRate) {
    // Meaningful where the client keeps the link full: a sanitizer's or an
    // emulator's client on a loaded machine measures its own pace instead.
    if (instrumented || emulated) GTEST_SKIP() << "the link's rate is measured by a native build";
    constexpr int megabits = 200;
    ASSERT_TRUE(hosts->shape(NamespacePair::client, megabits));
    std::unique_ptr<Child> server = startServer(8);
    ChildResult result =
        hosts->run(NamespacePair::client,
                   {"-mode", "client", "-addr", std::string(NamespacePair::serverIpv4) + ":" + port, "-dur", "5"});
    std::smatch rate;
    ASSERT_TRUE(std::regex_search(result.out, rate, std::regex(rateLine))) << result.out;
    expectWithinTheLink(std::stod(rate[1]), megabits);
}

// The test's own receiver: takes one connection on its listening socket and
// counts what arrives, until it is told to end.
struct CountingReceiver {
    explicit CountingReceiver(int listening) : listener(listening) {
        thread = std::thread([this] { serve(); });
    }
    ~CountingReceiver() {
        done = true;
        thread.join();
        close(listener);
    }
    void serve() {
        int connection = -1;
        std::vector<char> buffer(1 << 16);
        while (!done) {
            pollfd wait{connection >= 0 ? connection : listener, POLLIN, 0};
            if (poll(&wait, 1, 20) <= 0) continue;
            if (connection < 0) {
                connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            ssize_t got = recv(connection, buffer.data(), buffer.size(), 0);
            if (got <= 0) break;
            if (received == 0) {
                firstArrival = std::chrono::steady_clock::now().time_since_epoch().count();
                firstBytes = got;
            }
            received += got;
        }
        if (connection >= 0) close(connection);
    }
    int listener;
    std::atomic<int64_t> received{0};
    // When the first bytes came (the steady clock's count) and how many,
    // set before `received` counts them.
    std::atomic<int64_t> firstArrival{0};
    std::atomic<int64_t> firstBytes{0};
    std::atomic<bool> done{false};
    std::thread thread;
};

// What the client reports is what reached the server: the bytes the test's
// receiver counted after its first ones until the client's rate line, over
// the time between them. The window starts at the receiver's own first
// bytes, not when the test read the connected line: on a busy machine that
// read comes late and leaves out a slow start the client counted.
TEST(SlowLinkEndToEnd, TheRateIsWhatReachedTheServer) {
    if (instrumented || emulated) GTEST_SKIP() << "the link's rate is measured by a native build";
    constexpr int megabits = 10;
    for (int oneWayDelayMs : {0, 10}) {
        SCOPED_TRACE("round trip " + std::to_string(2 * oneWayDelayMs) + " ms");
        std::string whyNot;
        std::unique_ptr<NamespacePair> hosts = NamespacePair::make(whyNot, oneWayDelayMs);
        if (!hosts) GTEST_SKIP() << whyNot;
        ASSERT_TRUE(hosts->shape(NamespacePair::client, megabits));
        int listener = hosts->listenInServer(5001);
        ASSERT_GE(listener, 0);
        CountingReceiver receiver(listener);
        std::unique_ptr<Child> client = hosts->start(
            NamespacePair::client,
            {"-mode", "client", "-addr", std::string(NamespacePair::serverIpv4) + ":" + port, "-dur", "2"});
        ASSERT_TRUE(client->waitForOutput(rateStarted, 10s)) << client->out;
        const int64_t got = receiver.received;
        const std::chrono::steady_clock::time_point first{std::chrono::steady_clock::duration(receiver.firstArrival)};
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        const double truthMiBs = static_cast<double>(got - receiver.firstBytes) / seconds / (1 << 20);
        ChildResult result = client->finish();
        std::smatch rate;
        ASSERT_TRUE(std::regex_search(result.out, rate, std::regex(rateLine))) << result.out;
        const double reported = std::stod(rate[1]);
        EXPECT_NEAR(reported / truthMiBs, 1.0, 0.02) << "reported " << reported << ", received " << truthMiBs;
        expectWithinTheLink(reported, megabits);
    }
}

TEST_F(TwoHostsEndToEnd, ServerKilledMidTestGivesOneWriteError) {
    std::unique_ptr<Child> server = startServer(30);
    std::unique_ptr<Child> client =
        hosts->start(NamespacePair::client,
                     {"-mode", "client", "-addr", std::string(NamespacePair::serverIpv4) + ":" + port, "-dur", "20"});
    ASSERT_TRUE(client->waitForOutput(clientConnected));
    std::this_thread::sleep_for(300ms);
    server->sendSignal(SIGKILL);
    ChildResult result = client->finish(10s);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(matchedThenSummary(result,
                                   clientConnected + "10\\.201\\.0\\.1:5001\n" + anyProgress +
                                       writeFailure("10\\.201\\.0\\.2:[0-9]+", "10\\.201\\.0\\.1:5001"),
                                   RunLength{0, 5}));
}

}  // namespace
}  // namespace loadgen::testing
