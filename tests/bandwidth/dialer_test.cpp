// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/dialer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "support/child_process.h"
#include "support/timing.h"

namespace loadgen {
namespace {

using namespace std::chrono_literals;

// A stop signal that is never set, for dials that run to their end.
const StopSignal noStop;

// The port is cut to 16 bits, and value() throws for text that is not a numeric address, so pass
// only literals known to parse.
Endpoint endpoint(const char* ip, int port) { return numericEndpoint(ip, static_cast<uint16_t>(port)).value(); }

// A listener on loopback of the endpoint's family; `backlog` 0 with its
// queue filled makes further connects hang.
Descriptor listenOn(const Endpoint& where, int backlog) {
    Descriptor fd(socket(where.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    // Lets the bind succeed while old connections on the same port are still in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // An empty Descriptor is the only sign of failure here. SetUp asserts on it, while
    // HangingListener leaves `hangs` false, which makes its test skip.
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&where.address), where.length) != 0) return {};
    if (listen(fd.get(), backlog) != 0) return {};
    return fd;
}

// Starts a non-blocking connect and waits at most `wait` for its outcome. The socket stays in
// `keep` whatever the result, so the caller decides how long the connection lives.
bool connectsWithin(const Endpoint& where, std::chrono::milliseconds wait, Descriptor& keep) {
    keep = Descriptor(socket(where.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // A non-blocking connect normally returns -1 with EINPROGRESS, so its result says nothing yet;
    // the outcome is read from SO_ERROR below.
    static_cast<void>(connect(keep.get(), reinterpret_cast<const sockaddr*>(&where.address), where.length));
    pollfd p{keep.get(), POLLOUT, 0};
    // A timeout makes poll return 0, so a hanging connect counts as false. A refused one also
    // wakes poll, which is why SO_ERROR still has to be checked.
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
        // A fatal failure in SetUp keeps the test body from running without its listener.
        ASSERT_TRUE(server.valid());
    }

    ::testing::AssertionResult reachedWorking(const Result<Descriptor>& dialed) {
        if (!dialed.ok()) return ::testing::AssertionFailure() << dialed.error();
        int port = ntohs(reinterpret_cast<const sockaddr_in*>(&working.address)->sin_port);
        // Only the port is compared, so the other endpoints of a test must use a different one.
        if (remotePort(dialed->get()) != port) return ::testing::AssertionFailure() << "connected elsewhere";
        return ::testing::AssertionSuccess();
    }

    Endpoint working;
    Descriptor server;
};

// A listener whose accept queue is full, so that a further connect hangs
// as one whose SYNs are dropped does.
struct HangingListener {
    // Nothing ever accepts here. Linux still queues one finished connection with a backlog of 0,
    // so of the three connects the first should get in and the later ones find the queue full.
    explicit HangingListener(const Endpoint& where) : full(listenOn(where, 0)), queued(3) {
        if (!full.valid()) return;
        int connectedCount = 0;
        for (auto& fd : queued) connectedCount += connectsWithin(where, 100ms, fd);
        Descriptor probe;
        // A refused probe would return false just like a hanging one. At least one earlier success
        // shows that the listener does answer, so a failed probe then means a full queue.
        hangs = connectedCount >= 1 && !connectsWithin(where, 200ms, probe);
    }
    Descriptor full;
    // Holds the connecting sockets for the life of the listener, so that the queue stays full
    // while the test dials.
    std::vector<Descriptor> queued;
    bool hangs = false;
};

constexpr const char* answersPastAFullQueue = "this kernel answers past a full queue";

// A connect to a listener that never answers ends only at the kernel's SYN
// timeout, about two minutes; a dial that did not wait for it takes far
// less than this, even on a busy or emulated machine.
constexpr auto notWaitingForTheKernel = 10s;

// The least that `round` (which returns how long its dial took) took in up
// to three rounds, stopping at the first under `bound`. A dialer that waits
// too long does so in every round; a busy machine holds up only some, so a
// sound dialer comes under the bound in one of three.
template <typename Round>
Clock::duration leastOfThree(Clock::duration bound, Round round) {
    Clock::duration least = Clock::duration::max();
    for (int i = 0; i < 3 && least >= bound; ++i) least = std::min(least, round());
    return least;
}

// Each round takes the delay at least, and one comes within the slack of it.
TEST_F(DialerToWorking, OtherFamilyJoinsAfterTheDelayWhenTheFirstHangs) {
    Endpoint hanging = endpoint("::1", testing::freePort());
    HangingListener listener(hanging);
    if (!listener.hangs) GTEST_SKIP() << answersPastAFullQueue;

    const Clock::duration least = leastOfThree(fallbackDelay + testing::slack, [&] {
        auto begin = Clock::now();
        Result<Descriptor> dialed = dialEndpoints({hanging, working}, noStop);
        auto took = Clock::now() - begin;
        EXPECT_TRUE(reachedWorking(dialed));
        EXPECT_GE(took, fallbackDelay - 5ms);
        EXPECT_LT(took, notWaitingForTheKernel);
        return took;
    });
    EXPECT_LT(least, fallbackDelay + testing::slack);
}

// The first port has no listener, so its connect is refused and the dial must go on to the second
// address of the same family.
TEST_F(DialerToWorking, SameFamilyAddressesAreTriedInTurn) {
    EXPECT_TRUE(reachedWorking(dialEndpoints({endpoint("127.0.0.1", testing::freePort()), working}, noStop)));
}

// One that waited out the delay would take it in every round.
TEST_F(DialerToWorking, FailedFirstFamilyStartsTheOtherAtOnce) {
    const Clock::duration least = leastOfThree(fallbackDelay, [&] {
        auto begin = Clock::now();
        EXPECT_TRUE(reachedWorking(dialEndpoints({endpoint("::1", testing::freePort()), working}, noStop)));
        return Clock::now() - begin;
    });
    EXPECT_LT(least, fallbackDelay);
}

TEST(Dialer, AllRefusedReportsTheFirstFailure) {
    int first = testing::freePort();
    Result<Descriptor> dialed = dialEndpoints({endpoint("127.0.0.1", first), endpoint("::1", testing::freePort()),
                                               endpoint("127.0.0.1", testing::freePort())},
                                              noStop);
    EXPECT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error(), "dial tcp 127.0.0.1:" + std::to_string(first) + ": connect: connection refused");
    // The number behind the text, for a caller that decides by the cause.
    EXPECT_EQ(dialed.errorNumber(), ECONNREFUSED);
}

// Stopped this far in, the dial ends then, within the slack in one round.
constexpr auto stopAfter = 200ms;

TEST(Dialer, AConnectStillInFlightAtTheStopTimesOut) {
    const int port = testing::freePort();
    HangingListener listener(endpoint("127.0.0.1", port));
    if (!listener.hangs) GTEST_SKIP() << answersPastAFullQueue;
    const Clock::duration least = leastOfThree(stopAfter + testing::slack, [&] {
        StopSignal stop;
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(stopAfter);
            stop.set();
        });
        auto begin = Clock::now();
        Result<Descriptor> dialed = dialEndpoints({endpoint("127.0.0.1", port)}, stop);
        auto took = Clock::now() - begin;
        stopper.join();
        EXPECT_FALSE(dialed.ok());
        if (!dialed.ok()) {
            EXPECT_EQ(dialed.error(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
        }
        EXPECT_GE(took, stopAfter - 50ms);
        EXPECT_LT(took, notWaitingForTheKernel);
        return took;
    });
    EXPECT_LT(least, stopAfter + testing::slack);
}

// Both texts fail on the port: one has none, the other exceeds 65535. The first error quotes the
// whole text, the second only the port.
TEST(Dialer, AddressTextErrors) {
    struct Case {
        const char* addr;
        const char* error;
    };
    const Case cases[] = {
        {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
        {"127.0.0.1:70000", "dial tcp: address 70000: invalid port"},
    };
    for (const Case& c : cases) EXPECT_EQ(dialAddress(c.addr, noStop).error(), c.error);
}

}  // namespace
}  // namespace loadgen
