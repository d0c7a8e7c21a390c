// SPDX-License-Identifier: Apache-2.0
// Server and client of the built program against each other and against
// peers written elsewhere, on loopback only.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "bandwidth/address.h"
#include "support/child_process.h"
#include "support/dns_responder.h"
#include "support/expected_output.h"
#include "support/loopback.h"
#include "support/summary.h"
#include "support/timing.h"

namespace loadgen::testing {
namespace {

std::string portText(int port) { return std::to_string(port); }

// Our server on a port the system chose, which its started line names.
struct Server {
    explicit Server(int seconds = 3) : child({"-mode", "server", "-port", "0", "-dur", std::to_string(seconds)}) {
        port = startedServerPort(child, 5s);
        started = port > 0;
    }
    Child child;
    int port = -1;
    bool started = false;
};

// Connects a plain socket from the test, sends `bytes` and reports success.
bool sendFrom(const char* ip, int port, size_t bytes) {
    std::optional<Endpoint> server = numericEndpoint(ip, static_cast<uint16_t>(port));
    if (!server) return false;
    int fd = socket(server->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(fd, server->get(), server->length) == 0;
    std::vector<char> data(65536);
    for (size_t sent = 0; ok && sent < bytes; sent += data.size()) {
        ok = send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    close(fd);
    return ok;
}

TEST(BandwidthEndToEnd, ServerTakesIpv4AndIpv6AndEndsAtItsDuration) {
    Server server(2);
    ASSERT_TRUE(server.started) << server.child.out;
    EXPECT_TRUE(sendFrom("127.0.0.1", server.port, 8 << 20));
    EXPECT_TRUE(sendFrom("::1", server.port, 8 << 20));
    ChildResult result = server.child.finish();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(printedThenSummary(result, serverStarted + portText(server.port) + "\n", lasts(2)));
    EXPECT_TRUE(progressCountsUp(result, 1));
}

TEST(BandwidthEndToEnd, ListenFailuresPrintOneLineAndTheRunEndsAtOnce) {
    Server holder(5);
    ASSERT_TRUE(holder.started);
    struct Case {
        std::string port;
        std::string line;
    };
    const Case cases[] = {
        {portText(holder.port),
         "Listen error: listen tcp :" + portText(holder.port) + ": bind: address already in use\n"},
        {"-1", "Listen error: listen tcp: address -1: invalid port\n"},
        {"70000", "Listen error: listen tcp: address 70000: invalid port\n"},
        {"9223372036854775807", "Listen error: listen tcp: address 9223372036854775807: invalid port\n"},
    };
    for (const Case& c : cases) {
        ChildResult result = runProgram({"-mode", "server", "-port", c.port, "-dur", "30"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(printedThenSummary(result, c.line, endsAtOnce()));
    }
}

TEST(BandwidthEndToEnd, PortZeroNamesThePortTheSystemChose) {
    Child child({"-mode", "server", "-port", "0", "-dur", "2"});
    ASSERT_TRUE(child.waitForOutput("\n", 5s)) << child.out;
    std::smatch chosen;
    ASSERT_TRUE(std::regex_search(child.out, chosen, std::regex(serverStarted + "([0-9]+)\n"))) << child.out;
    const int port = std::stoi(chosen[1]);
    EXPECT_NE(port, 0);
    // A client finds the server there.
    EXPECT_TRUE(sendFrom("127.0.0.1", port, 1 << 20));
    ChildResult result = child.finish();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(printedThenSummary(result, serverStarted + std::to_string(port) + "\n", lasts(2)));
    EXPECT_TRUE(progressCountsUp(result, 1));
}

TEST(BandwidthEndToEnd, ClientsStreamToOurServerAndReportTheirRate) {
    Server server(outlastsItsClients);
    ASSERT_TRUE(server.started);
    const std::string port = portText(server.port);
    // Several at once, by every way of naming the server.
    std::vector<std::string> addresses = {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port, ":" + port};
    std::vector<std::unique_ptr<Child>> clients;
    for (const std::string& addr : addresses) {
        clients.push_back(
            std::make_unique<Child>(std::vector<std::string>{"-mode", "client", "-addr", addr, "-dur", "1"}));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        ChildResult result = clients[i]->finish();
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out.rfind(clientConnected + addresses[i] + "\n", 0), 0u) << result.out;
        EXPECT_TRUE(matchedThenSummary(result, oneSecondClientRun("[^\n]+"), lasts(1)));
        EXPECT_EQ(result.out.find("error"), std::string::npos) << result.out;
    }
    server.child.sendSignal(SIGTERM);
    ChildResult serverResult = server.child.finish();
    EXPECT_EQ(serverResult.out.find("error"), std::string::npos) << serverResult.out;
}

// The address the host's resolver gives first for `name`, as the client
// asks for it, in the client's text form (127.0.0.1:P or [::1]:P): Debian's
// own /etc/hosts names localhost as ::1 before 127.0.0.1, others have 127.0.0.1
// alone. Empty when the name does not resolve.
std::string firstAddressText(const char* name, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) return "";
    char ip[INET6_ADDRSTRLEN] = "";
    bool v6 = found->ai_family == AF_INET6;
    const void* raw = v6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
    inet_ntop(found->ai_family, raw, ip, sizeof ip);
    freeaddrinfo(found);
    return v6 ? "[" + std::string(ip) + "]:" + portText(port) : std::string(ip) + ":" + portText(port);
}

TEST(BandwidthEndToEnd, DialFailuresPrintOneLineThenTheSummaryAtOnce) {
    int idle = freePort();
    const std::string localhost = firstAddressText("localhost", idle);
    ASSERT_FALSE(localhost.empty()) << "localhost does not resolve here";
    struct Case {
        std::string addr;
        std::string line;
    };
    const Case cases[] = {
        {"127.0.0.1:" + portText(idle),
         "Dial error: dial tcp 127.0.0.1:" + portText(idle) + ": connect: connection refused\n"},
        {"localhost:" + portText(idle), "Dial error: dial tcp " + localhost + ": connect: connection refused\n"},
        {"[::1]:" + portText(idle), "Dial error: dial tcp [::1]:" + portText(idle) + ": connect: connection refused\n"},
        {"127.0.0.1", "Dial error: dial tcp: address 127.0.0.1: missing port in address\n"},
        {"127.0.0.1:99999", "Dial error: dial tcp: address 99999: invalid port\n"},
        // What the operator typed is echoed, but cannot forge a line or
        // reach the terminal as a control sequence.
        {"127.0.0.1\nWrite error: forged\x1b[2J:1",
         "Dial error: dial tcp: address 127.0.0.1\\nWrite error: forged\\x1b[2J:1: too many colons in address\n"},
        {"127.0.0.1:\r\xff", "Dial error: dial tcp: address \\r\\xff: invalid port\n"},
    };
    for (const Case& c : cases) {
        ChildResult result = runProgram({"-mode", "client", "-addr", c.addr, "-dur", "30"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(printedThenSummary(result, c.line, endsAtOnce())) << c.addr;
    }
}

// Names go through the system's resolver, here one the test runs itself:
// a name it serves (by its full name and through the search domain) is
// dialled, and one it does not know fails as no such host. Nothing is
// asked of the host's own name servers.
TEST(BandwidthEndToEnd, NamesResolveThroughTheSystemResolver) {
    std::string whyNot;
    std::unique_ptr<DnsResponder> dns =
        DnsResponder::start({{"peer.loadgen.test", "127.0.0.1"}}, "loadgen.test", whyNot);
    if (!dns) GTEST_SKIP() << whyNot;
    Server server(outlastsItsClients);
    ASSERT_TRUE(server.started);
    const std::string port = portText(server.port);
    for (const std::string& addr : {"peer:" + port, "peer.loadgen.test:" + port}) {
        ChildResult result = runProgram({"-mode", "client", "-addr", addr, "-dur", "1"}, dns->spawnOptions());
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_TRUE(matchedThenSummary(result, oneSecondClientRun(addr), lasts(1))) << addr;
    }
    ChildResult unknown =
        runProgram({"-mode", "client", "-addr", "nosuchhost.invalid:5001", "-dur", "30"}, dns->spawnOptions());
    EXPECT_TRUE(
        printedThenSummary(unknown, "Dial error: dial tcp: lookup nosuchhost.invalid: no such host\n", endsAtOnce()));
    std::vector<std::string> asked = dns->queriedNames();
    for (const char* name : {"peer.loadgen.test", "nosuchhost.invalid"}) {
        EXPECT_NE(std::find(asked.begin(), asked.end(), name), asked.end()) << name;
    }
}

// A link-local address means nothing without its zone, which the line
// keeps as the operator wrote it.
TEST(BandwidthEndToEnd, AScopedAddressKeepsItsZoneInTheLine) {
    const std::string port = portText(freePort());
    ChildResult result = runProgram({"-mode", "client", "-addr", "[fe80::1%lo]:" + port, "-dur", "30"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(matchedThenSummary(result, "Dial error: dial tcp \\[fe80::1%lo\\]:" + port + ": connect: [a-z ]+\n",
                                   endsAtOnce()));
}

// A name that could not be looked up for want of descriptors is not a
// name that does not exist: the line gives the real cause. Four and five
// descriptors: the lookup then runs here, or on its own thread.
TEST(BandwidthEndToEnd, ALookupWithoutDescriptorsSaysSo) {
    if (instrumented || emulated) GTEST_SKIP() << "a sanitizer's or an emulator's own descriptors count too";
    for (unsigned long limit : {4UL, 5UL}) {
        SpawnOptions options;
        options.openFilesLimit = limit;
        ChildResult result = runProgram({"-mode", "client", "-addr", "localhost:1", "-dur", "30"}, options);
        EXPECT_EQ(result.exitCode, 1) << limit;
        EXPECT_TRUE(
            printedThenSummary(result, "Dial error: dial tcp: lookup localhost: too many open files\n", endsAtOnce()))
            << limit;
    }
}

// A cluster's address form (a short name, three search domains, ndots:5)
// with a name server that never answers holds the system's resolver for
// tens of seconds; the run still ends at its duration, and the lookup's
// line says it timed out, as a connect still in flight does.
TEST(BandwidthEndToEnd, ALookupThatNeverReturnsEndsAtTheDuration) {
    std::string whyNot;
    std::unique_ptr<DnsResponder> dns = DnsResponder::start(
        {}, "default.svc.cluster.local svc.cluster.local cluster.local", whyNot, DnsResponder::Replies::never);
    if (!dns) GTEST_SKIP() << whyNot;
    ChildResult result =
        runProgram({"-mode", "client", "-addr", "loadgen-server:5001", "-dur", "2"}, dns->spawnOptions());
    EXPECT_EQ(result.exitCode, 1);
    // The last progress report and the line meet at the deadline: either
    // may come first.
    EXPECT_TRUE(matchedThenSummary(
        result, anyProgress + "Dial error: dial tcp: lookup loadgen-server: i/o timeout\n" + anyProgress, lasts(2)));
    EXPECT_FALSE(dns->queriedNames().empty()) << "the name server was never asked";
}

TEST(BandwidthEndToEnd, ServerKilledMidStreamGivesOneWriteError) {
    Server server(30);
    ASSERT_TRUE(server.started);
    Child client({"-mode", "client", "-addr", "127.0.0.1:" + portText(server.port), "-dur", "20"});
    ASSERT_TRUE(client.waitForOutput(clientConnected));
    std::this_thread::sleep_for(300ms);
    server.child.sendSignal(SIGKILL);
    ChildResult result = client.finish(10s);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_LT(result.seconds, 5.0);
    // Far below its duration: the failure ends the only counted task.
    EXPECT_TRUE(matchedThenSummary(result, clientWriteFailure, RunLength{0, 5}));
}

// Services are found by name; without the system's list of them the
// message says that, not that the name is unknown.
TEST(BandwidthEndToEnd, ServiceNamesNeedTheSystemsList) {
    if (access("/etc/services", R_OK) != 0) GTEST_SKIP() << "this system has no list of services";
    ChildResult unknown = runProgram({"-mode", "client", "-addr", "127.0.0.1:nosuchservice"});
    EXPECT_TRUE(
        printedThenSummary(unknown, "Dial error: dial tcp: address nosuchservice: invalid port\n", endsAtOnce()));

    char path[] = "/tmp/loadgen-services-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    SpawnOptions noList;
    noList.bindMounts = {{path, "/etc/services"}};  // empty
    ChildResult result = runProgram({"-mode", "client", "-addr", "127.0.0.1:http"}, noList);
    unlink(path);
    if (result.exitCode == 126) GTEST_SKIP() << "no mount namespace for the child here: " << result.err;
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(printedThenSummary(
        result, "Dial error: dial tcp: address http: no service names known here (/etc/services is missing or empty)\n",
        endsAtOnce()));
}

// Peers nobody here wrote: a socat sink counts what our client sent, and
// socat streams into our server.
TEST(BandwidthEndToEnd, InteroperatesWithSocat) {
    if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
    int port = freePort();
    SpawnOptions shell;
    shell.program = "/bin/sh";
    Child sink({"-c", "socat -u TCP-LISTEN:" + portText(port) + ",bind=127.0.0.1,reuseaddr - | wc -c"}, shell);
    ASSERT_TRUE(waitForListener(port, 10s)) << "socat did not listen";
    ChildResult client = runProgram({"-mode", "client", "-addr", "127.0.0.1:" + portText(port), "-dur", "1"});
    ChildResult counted = sink.finish(10s);
    std::smatch rate, total;
    ASSERT_TRUE(std::regex_search(client.out, rate, std::regex(rateLine))) << client.out;
    ASSERT_TRUE(std::regex_search(client.out, total, std::regex("总运行时间：([0-9.]+) 秒"))) << client.out;
    // The rate counts what had reached the sink by the stop. The sink
    // counted that, and what was still in the client's send buffer then,
    // which went out after. So its count is at least the rate over half the
    // run (a slow start), and at most the rate over the whole run plus the
    // largest send buffer the kernel gives (tcp_wmem's third figure),
    // however slowly the machine ran it.
    const double countedMiB = std::stod(counted.out) / (1 << 20);
    const double reportedMiBs = std::stod(rate[1]);
    ASSERT_GT(countedMiB, 0);
    std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    double least = 0, initial = 0, largestSendBuffer = 4 << 20;
    wmem >> least >> initial >> largestSendBuffer;
    EXPECT_GE(countedMiB, reportedMiBs * 0.5) << counted.out << " bytes, " << client.out;
    // The rate is printed to two decimals and the run's time to one.
    const double longestRun = std::stod(total[1]) + 0.05;
    EXPECT_LE(countedMiB, (reportedMiBs + 0.005) * longestRun + largestSendBuffer / (1 << 20))
        << counted.out << " bytes, " << client.out;

    // How a server ends at its duration is the server-only tests' to show.
    Server server(outlastsItsClients);
    ASSERT_TRUE(server.started);
    ChildResult streamed =
        runProgram({"-c", "timeout 1 socat -u /dev/zero TCP:127.0.0.1:" + portText(server.port) + "; echo $?"}, shell);
    EXPECT_EQ(streamed.out, "124\n");  // socat streamed until timeout stopped it
    server.child.sendSignal(SIGTERM);
    ChildResult result = server.child.finish();
    EXPECT_EQ(result.signal, SIGTERM) << "exit " << result.exitCode << (result.timedOut ? ", timed out" : "");
    EXPECT_EQ(result.out.find("error"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace loadgen::testing
