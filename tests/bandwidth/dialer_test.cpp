// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/dialer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include "support/child_process.h"

namespace loadgen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Endpoint endpoint(const char* ip, int port) { return numericEndpoint(ip, static_cast<uint16_t>(port)).value(); }

// A listener on loopback of the endpoint's family; `backlog` 0 with its
// queue filled makes further connects hang.
Descriptor listenOn(const Endpoint& where, int backlog) {
    Descriptor fd(socket(where.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&where.address), where.length) != 0) return {};
    if (listen(fd.get(), backlog) != 0) return {};
    return fd;
}

bool connectsWithin(const Endpoint& where, std::chrono::milliseconds wait, Descriptor& keep) {
    keep = Descriptor(socket(where.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    static_cast<void>(connect(keep.get(), reinterpret_cast<const sockaddr*>(&where.address), where.length));
    pollfd p{keep.get(), POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(keep.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0;
}

// The port the connection reached.
int remotePort(int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// A loopback IPv4 listener that takes connections, to dial after
// endpoints that refuse or hang; the test checks that the dial reached it.
class DialerToWorking : public ::testing::Test {
protected:
    void SetUp() override {
        working = endpoint("127.0.0.1", testing::freePort());
        server = listenOn(working, 16);
        ASSERT_TRUE(server.valid());
    }

    ::testing::AssertionResult reachedWorking(const Result<Descriptor>& dialed) {
        if (!dialed.ok()) return ::testing::AssertionFailure() << dialed.error();
        int port = ntohs(reinterpret_cast<const sockaddr_in*>(&working.address)->sin_port);
        if (remotePort(dialed->get()) != port) return ::testing::AssertionFailure() << "connected elsewhere";
        return ::testing::AssertionSuccess();
    }

    Endpoint working;
    Descriptor server;
};

TEST_F(DialerToWorking, OtherFamilyJoinsAfterTheDelayWhenTheFirstHangs) {
    Endpoint hanging = endpoint("::1", testing::freePort());
    Descriptor full = listenOn(hanging, 0);
    ASSERT_TRUE(full.valid());
    // Fill the accept queue, then check that one more connect really hangs.
    std::vector<Descriptor> queued(3);
    int connectedCount = 0;
    for (auto& fd : queued) connectedCount += connectsWithin(hanging, 100ms, fd);
    ASSERT_GE(connectedCount, 1);
    Descriptor probe;
    if (connectsWithin(hanging, 200ms, probe)) GTEST_SKIP() << "this kernel answers past a full queue";

    auto begin = Clock::now();
    Result<Descriptor> dialed = dialEndpoints({hanging, working});
    auto took = Clock::now() - begin;
    EXPECT_TRUE(reachedWorking(dialed));
    EXPECT_GE(took, fallbackDelay - 5ms);
    EXPECT_LT(took, 2s);
}

TEST_F(DialerToWorking, SameFamilyAddressesAreTriedInTurn) {
    EXPECT_TRUE(reachedWorking(dialEndpoints({endpoint("127.0.0.1", testing::freePort()), working})));
}

TEST_F(DialerToWorking, FailedFirstFamilyStartsTheOtherAtOnce) {
    auto begin = Clock::now();
    EXPECT_TRUE(reachedWorking(dialEndpoints({endpoint("::1", testing::freePort()), working})));
    EXPECT_LT(Clock::now() - begin, fallbackDelay);
}

TEST(Dialer, AllRefusedReportsTheFirstFailure) {
    int first = testing::freePort();
    Result<Descriptor> dialed = dialEndpoints({endpoint("127.0.0.1", first), endpoint("::1", testing::freePort()),
                                               endpoint("127.0.0.1", testing::freePort())});
    EXPECT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error(), "dial tcp 127.0.0.1:" + std::to_string(first) + ": connect: connection refused");
}

TEST(Dialer, AddressTextErrors) {
    struct Case {
        const char* addr;
        const char* error;
    };
    const Case cases[] = {
        {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
        {"127.0.0.1:70000", "dial tcp: address 70000: invalid port"},
        {"nosuchhost.invalid:5001", "dial tcp: lookup nosuchhost.invalid: no such host"},
    };
    for (const Case& c : cases) EXPECT_EQ(dialAddress(c.addr).error(), c.error);
}

}  // namespace
}  // namespace loadgen
