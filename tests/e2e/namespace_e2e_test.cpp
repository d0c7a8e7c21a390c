// SPDX-License-Identifier: Apache-2.0
// Server and client on two hosts: network namespaces joined by a veth pair,
// with routing, a hosts file, unanswered addresses and a shaped link. Every
// packet stays inside the namespaces the test made.

#include <gtest/gtest.h>
#include <signal.h>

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
const std::string rateLine = "带宽测试完成，总发送 ([0-9]+\\.[0-9]{2}) MB/s\n";

std::string regexEscaped(const std::string& text) { return std::regex_replace(text, std::regex("[.\\[\\]]"), "\\$&"); }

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
        EXPECT_TRUE(server->waitForOutput("带宽测试服务端已启动: :5001\n", 5s)) << server->out;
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
        EXPECT_TRUE(matchedThenSummary(
            result, "带宽测试客户端已连接 " + regexEscaped(addresses[i]) + "\n" + optional(progress(1)) + rateLine,
            lasts(1)))
            << addresses[i];
    }
    ChildResult served = server->finish();
    EXPECT_TRUE(matchedThenSummary(served, "带宽测试服务端已启动: :5001\n(\r已压测时间：[0-9] 秒)*", lasts(6)));
}

TEST_F(TwoHostsEndToEnd, UnansweredIpv6FallsBackToIpv4AfterTheDelay) {
    std::unique_ptr<Child> server = startServer(8);
    // The same path with nothing to wait for: what starting the program costs.
    auto begin = std::chrono::steady_clock::now();
    std::unique_ptr<Child> direct =
        hosts->start(NamespacePair::client, {"-mode", "client", "-addr", "server4:" + port, "-dur", "1"});
    ASSERT_TRUE(direct->waitForOutput("带宽测试客户端已连接"));
    auto directTook = std::chrono::steady_clock::now() - begin;
    direct->finish();

    // "half" lists an IPv6 address that nobody answers first.
    begin = std::chrono::steady_clock::now();
    std::unique_ptr<Child> client =
        hosts->start(NamespacePair::client, {"-mode", "client", "-addr", "half:" + port, "-dur", "1"});
    ASSERT_TRUE(client->waitForOutput("带宽测试客户端已连接 half:5001\n", 5s)) << client->out;
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 300ms);
    // The fallback's delay and no more, give or take the start-up noise of
    // a loaded machine; waiting for the kernel to give up on the IPv6
    // address would take seconds.
    EXPECT_LT(took - directTook, fallbackDelay + slack);
    ChildResult result = client->finish();
    EXPECT_TRUE(
        matchedThenSummary(result, "带宽测试客户端已连接 half:5001\n" + optional(progress(1)) + rateLine, lasts(1)));
}

TEST_F(TwoHostsEndToEnd, ANameWithOnlyDeadAddressesReportsTheFirstFailure) {
    // Nothing answers neighbour discovery there: the kernel gives up after
    // its probes, and the IPv6 address came first.
    ChildResult result = hosts->run(NamespacePair::client, {"-mode", "client", "-addr", "dead:" + port, "-dur", "30"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(matchedThenSummary(
        result,
        "(\r已压测时间：[0-9] 秒)*" +
            regexEscaped(std::string("Dial error: dial tcp [") + NamespacePair::deadIpv6 + "]:" + port) +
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
    // Each 1,514-byte frame on the wire carries 1,448 bytes of the stream
    // (IPv4, TCP with timestamps, Ethernet header).
    const double payloadMiBs = megabits * 1e6 / 8 * 1448.0 / 1514.0 / (1 << 20);
    // Within 1 % on a quiet machine; 8 % leaves room for a busy one and still
    // catches a rate over the wrong time or the wrong count.
    EXPECT_NEAR(std::stod(rate[1]) / payloadMiBs, 1.0, 0.08) << result.out << "payload rate " << payloadMiBs;
}

TEST_F(TwoHostsEndToEnd, ServerKilledMidTestGivesOneWriteError) {
    std::unique_ptr<Child> server = startServer(30);
    std::unique_ptr<Child> client =
        hosts->start(NamespacePair::client,
                     {"-mode", "client", "-addr", std::string(NamespacePair::serverIpv4) + ":" + port, "-dur", "20"});
    ASSERT_TRUE(client->waitForOutput("带宽测试客户端已连接"));
    std::this_thread::sleep_for(300ms);
    server->sendSignal(SIGKILL);
    ChildResult result = client->finish(10s);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(matchedThenSummary(result,
                                   "带宽测试客户端已连接 10\\.201\\.0\\.1:5001\n" + anyProgress +
                                       "Write error: write tcp 10\\.201\\.0\\.2:[0-9]+->10\\.201\\.0\\.1:5001: write: "
                                       "(broken pipe|connection reset by peer)\n",
                                   RunLength{0, 5}));
}

}  // namespace
}  // namespace loadgen::testing
