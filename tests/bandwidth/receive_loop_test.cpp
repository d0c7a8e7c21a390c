// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/receive_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bandwidth/address.h"
#include "support/captured_stdout.h"
#include "support/loopback.h"
#include "support/timing.h"

namespace loadgen {
namespace {

using namespace std::chrono_literals;
using testing::CapturedStdout;
using testing::LoopbackPair;

size_t waiting(int fd) {
    int bytes = 0;
    ioctl(fd, FIONREAD, &bytes);
    return static_cast<size_t>(bytes);
}

// Fills the connection from the dialled end with as much as the kernel
// takes at once; returns the bytes sent.
size_t fill(const LoopbackPair& pair) {
    std::vector<char> block(65536);
    size_t sent = 0;
    for (;;) {
        ssize_t n = send(pair.dialled, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return sent;
        sent += static_cast<size_t>(n);
    }
}

TEST(ReceiveLoop, OneWakeUpDropsNoMoreThanItsBudget) {
    LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    fcntl(pair.accepted, F_SETFL, O_NONBLOCK);
    // Room for more than a budget on the receiving side, and the least
    // send buffer on the other: once the handler has read, what the sender
    // still holds flows in, and on a busy machine that once made the queue
    // longer after the read than before it. Now it is a few KiB at most.
    // Forced past net.core.rmem_max where this runs as root: Debian's
    // default caps SO_RCVBUF below one budget.
    int room = 4 * int{receiveBudgetBytes};
    if (setsockopt(pair.accepted, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
        setsockopt(pair.accepted, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    int least = 1;
    setsockopt(pair.dialled, SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
    for (int i = 0; i < 5 && waiting(pair.accepted) <= receiveBudgetBytes; ++i) {
        fill(pair);
        std::this_thread::sleep_for(20ms);
    }
    size_t before = waiting(pair.accepted);
    if (before <= receiveBudgetBytes)
        GTEST_SKIP() << "net.core.rmem_max holds less than one budget, and only root may pass it";
    std::unique_ptr<char[]> buffer(new char[receiveBufferBytes]);
    EXPECT_TRUE(connectionHandler(pair.accepted, buffer.get()));
    size_t after = waiting(pair.accepted);
    EXPECT_LT(after, before);
    EXPECT_GE(after + receiveBudgetBytes, before);
}

TEST(ReceiveLoop, AnEmptyConnectionWaitsAndAClosedOneEnds) {
    LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    fcntl(pair.accepted, F_SETFL, O_NONBLOCK);
    std::unique_ptr<char[]> buffer(new char[receiveBufferBytes]);
    EXPECT_TRUE(connectionHandler(pair.accepted, buffer.get()));  // nothing yet: keep it
    send(pair.dialled, "abc", 3, MSG_NOSIGNAL);
    shutdown(pair.dialled, SHUT_WR);
    std::this_thread::sleep_for(50ms);
    // The last bytes go in one wake-up; the end of the stream, which the
    // loop is woken for again, in the next.
    EXPECT_TRUE(connectionHandler(pair.accepted, buffer.get()));
    EXPECT_EQ(waiting(pair.accepted), 0u);
    EXPECT_FALSE(connectionHandler(pair.accepted, buffer.get()));
}

TEST(ReceiveLoop, AResetConnectionEnds) {
    LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    fcntl(pair.accepted, F_SETFL, O_NONBLOCK);
    linger abort{1, 0};
    setsockopt(pair.dialled, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(pair.dialled);
    pair.dialled = -1;
    std::this_thread::sleep_for(50ms);
    std::unique_ptr<char[]> buffer(new char[receiveBufferBytes]);
    EXPECT_FALSE(connectionHandler(pair.accepted, buffer.get()));
}

// Loops started on a listener of a port the system chose, the claim given
// up as the server gives it up once they listen.
struct StartedLoops {
    explicit StartedLoops(int64_t count) {
        Result<PortClaim> claimed = claimPort(0);
        if (!claimed.ok()) {
            failure = claimed.error();
            return;
        }
        port = static_cast<int>(claimed->port);
        Result<int64_t> loops = startReceiveLoops(count, claimed.value(), shared);
        if (!loops.ok()) {
            failure = loops.error();
            return;
        }
        started = loops.value();
    }
    // Stopped as the server stops them, so that no loop of one test still
    // accepts on its port while the next runs.
    ~StartedLoops() {
        if (started == 0 || !shared || shared->stopped.load()) return;
        stopAccepting(*shared);
        EXPECT_TRUE(letGo(5s)) << "a loop still holds the listeners";
    }
    StartedLoops(const StartedLoops&) = delete;
    StartedLoops& operator=(const StartedLoops&) = delete;

    // Waits, for at most `timeout`, until every loop has let the shared
    // state go, which only the stop makes them do.
    bool letGo(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (shared.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return shared.use_count() == 1;
    }

    std::shared_ptr<ReceiverShared> shared = std::make_shared<ReceiverShared>();
    int port = -1;
    int64_t started = 0;
    std::string failure;
};

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = testing::loopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Far more than the socket buffers hold: it only goes out if a loop reads.
bool streams(int fd) {
    std::vector<char> block(65536);
    for (int i = 0; i < 256; ++i) {
        if (send(fd, block.data(), block.size(), MSG_NOSIGNAL) != ssize_t(block.size())) return false;
    }
    return true;
}

// True once the other end closed, within five seconds.
bool closedByPeer(int fd) {
    shutdown(fd, SHUT_WR);
    pollfd closed{fd, POLLIN, 0};
    char byte;
    return poll(&closed, 1, 5000) == 1 && recv(fd, &byte, 1, 0) == 0;
}

// How many of the port's listeners listen now.
int listening(const ReceiverShared& shared) {
    int count = 0;
    for (const Descriptor& listener : shared.listeners) {
        int accepts = 0;
        socklen_t length = sizeof accepts;
        if (getsockopt(listener.get(), SOL_SOCKET, SO_ACCEPTCONN, &accepts, &length) == 0 && accepts) ++count;
    }
    return count;
}

// Each peer of `count` streams more than the socket buffers hold and is
// closed by the server once it shuts its side: some loop took it and
// served it to its end.
void eachServedToItsEnd(int port, int count) {
    for (int i = 0; i < count; ++i) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0) << "peer " << i;
        EXPECT_TRUE(streams(fd)) << "peer " << i;
        EXPECT_TRUE(closedByPeer(fd)) << "peer " << i;
        close(fd);
    }
}

// Every listener is in the port's group from the start, bound to the one
// port. Spread, the kernel deals the peers to all of them, and whichever
// loop has one drains it and closes its end when the stream is over.
TEST(ReceiveLoop, EveryListenerListensFromTheStartAndEveryLoopServesItsPeers) {
    StartedLoops loops(4);
    ASSERT_EQ(loops.started, 4) << loops.failure;
    ASSERT_GT(loops.port, 0);
    ASSERT_EQ(loops.shared->listeners.size(), 4u);
    EXPECT_EQ(listening(*loops.shared), 4);
    for (const Descriptor& listener : loops.shared->listeners) {
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
        EXPECT_EQ(socketPort(reinterpret_cast<sockaddr*>(&bound), length), loops.port);
    }
    spreadPort(*loops.shared);
    eachServedToItsEnd(loops.port, 32);
}

// Short connections leave the port steered to the first loop; the first
// peer that streams spreads it, so that the streams after it go to every
// loop.
TEST(ReceiveLoop, ThePortIsSteeredUntilAPeerStreams) {
    StartedLoops loops(4);
    ASSERT_EQ(loops.started, 4) << loops.failure;
    if (testing::emulated && loops.shared->spread.load() == 1) {
        GTEST_SKIP() << "the emulator passes no reuseport program on, so the port spreads from the start";
    }
    const std::vector<char> shortStream(4096);
    for (int i = 0; i < 16; ++i) {
        int fd = connectTo(loops.port);
        ASSERT_GE(fd, 0) << "peer " << i;
        EXPECT_EQ(send(fd, shortStream.data(), shortStream.size(), MSG_NOSIGNAL), ssize_t(shortStream.size()));
        EXPECT_TRUE(closedByPeer(fd)) << "peer " << i;
        close(fd);
    }
    EXPECT_EQ(loops.shared->spread.load(), 0) << "short connections spread the port";

    int streaming = connectTo(loops.port);
    ASSERT_GE(streaming, 0);
    EXPECT_TRUE(streams(streaming));
    // The loop spreads the port as it reads; the stream's last bytes may
    // still wait for it when the sends return.
    for (int look = 0; look < 500 && loops.shared->spread.load() == 0; ++look) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(loops.shared->spread.load(), 1) << "a stream left the port steered";
    EXPECT_TRUE(closedByPeer(streaming));
    close(streaming);
    eachServedToItsEnd(loops.port, 16);
}

// A burst of short peers, made faster than one loop takes them: those
// that sent their bytes and closed before a loop took them end at once,
// and those still open go on being served until they close.
TEST(ReceiveLoop, PeersOfABurstAreEachServedToTheirEnd) {
    StartedLoops loops(2);
    ASSERT_EQ(loops.started, 2) << loops.failure;
    const std::vector<char> shortStream(4096);
    std::vector<Descriptor> open, closing;
    for (int i = 0; i < 200; ++i) {
        Descriptor peer(connectTo(loops.port));
        ASSERT_TRUE(peer.valid()) << "peer " << i;
        ASSERT_EQ(send(peer.get(), shortStream.data(), shortStream.size(), MSG_NOSIGNAL), ssize_t(shortStream.size()));
        if (i % 3 == 0) {
            open.push_back(std::move(peer));
        } else {
            shutdown(peer.get(), SHUT_WR);
            closing.push_back(std::move(peer));
        }
    }
    for (size_t i = 0; i < closing.size(); ++i) EXPECT_TRUE(closedByPeer(closing[i].get())) << "closed peer " << i;
    for (size_t i = 0; i < open.size(); ++i) {
        pollfd ended{open[i].get(), POLLIN, 0};
        EXPECT_EQ(poll(&ended, 1, 0), 0) << "open peer " << i << " was ended while it was open";
    }
    for (size_t i = 0; i < open.size(); ++i) EXPECT_TRUE(closedByPeer(open[i].get())) << "open peer " << i;
}

TEST(ReceiveLoop, AListeningPortCannotBeClaimedAgain) {
    StartedLoops loops(2);
    ASSERT_EQ(loops.started, 2) << loops.failure;
    // Not even by a claim of this same process, which a second server's is.
    Result<PortClaim> again = claimPort(loops.port);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "listen tcp :" + std::to_string(loops.port) + ": bind: address already in use");
}

// A listener that stops listening before the stop (here shut down under
// its loop) can take no more peers: its loop says so in one line, takes it
// out of the port's group and goes on serving the peer it has. The port
// spreads, so that the other loops take every later peer, whichever
// listener it was.
TEST(ReceiveLoop, AListenerThatHangsUpBeforeTheStopIsRetiredAndTheOthersServe) {
    CapturedStdout captured;
    StartedLoops loops(2);
    ASSERT_EQ(loops.started, 2) << loops.failure;
    // Short, so that no stream spreads the port before the hang-up.
    int served = connectTo(loops.port);
    ASSERT_GE(served, 0);
    const char hello[] = "hello";
    ASSERT_EQ(send(served, hello, sizeof hello, MSG_NOSIGNAL), ssize_t(sizeof hello));
    // Taken by its loop first: the shutdown resets a peer still queued.
    for (int look = 0; look < 500 && testing::peersQueuedOn(loops.port) != 0; ++look) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(testing::peersQueuedOn(loops.port), 0);

    shutdown(loops.shared->listeners.front().get(), SHUT_RD);
    for (int look = 0; look < 500 && loops.shared->spread.load() == 0; ++look) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(loops.shared->spread.load(), 1) << "the port is still steered to the retired listener";
    eachServedToItsEnd(loops.port, 16);
    EXPECT_TRUE(streams(served)) << "the served peer was left behind";
    EXPECT_TRUE(closedByPeer(served));
    close(served);
    captured.restore();
    EXPECT_EQ(captured.drain(), "Accept error: accept tcp " + loops.shared->address + ": accept: invalid argument\n");
}

// The stop ends accepting on every listener at once, steered or spread,
// and every loop lets the listeners go, while the peers they serve stay
// served.
class ReceiveLoopStop : public ::testing::TestWithParam<bool> {};

TEST_P(ReceiveLoopStop, EndsAcceptingAtOnceAndServedPeersStayServed) {
    StartedLoops loops(2);
    ASSERT_EQ(loops.started, 2) << loops.failure;
    if (GetParam()) spreadPort(*loops.shared);
    int served = connectTo(loops.port);
    ASSERT_GE(served, 0);
    ASSERT_TRUE(streams(served));

    stopAccepting(*loops.shared);
    EXPECT_LT(connectTo(loops.port), 0) << "a listener still accepts after the stop";
    EXPECT_EQ(listening(*loops.shared), 0);
    EXPECT_TRUE(loops.letGo(5s)) << "a loop still holds the listeners";
    // Connections live on past the stop, served by their loop.
    EXPECT_TRUE(streams(served));
    EXPECT_TRUE(closedByPeer(served));
    close(served);
    // The last owner gone, the port is free again.
    const int port = loops.port;
    loops.shared.reset();
    EXPECT_TRUE(claimPort(port).ok());
}

INSTANTIATE_TEST_SUITE_P(Ports, ReceiveLoopStop, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& spread) {
    return spread.param ? "Spread" : "Steered";
});

// A start that fails leaves no loop running and nothing listening: here
// another server's listener without SO_REUSEPORT holds the port, so that
// no listener of ours can bind beside the claim.
TEST(ReceiveLoop, AStartThatFailsLeavesNoLoopBehind) {
    Result<PortClaim> claimed = claimPort(0);
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    Descriptor other(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = testing::loopbackAddress(static_cast<int>(claimed->port));
    ASSERT_EQ(bind(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(other.get(), 16), 0);

    auto shared = std::make_shared<ReceiverShared>();
    Result<int64_t> loops = startReceiveLoops(4, claimed.value(), shared);
    ASSERT_FALSE(loops.ok());
    EXPECT_EQ(loops.error(), "bind: address already in use");
    EXPECT_EQ(shared.use_count(), 1) << "a loop holds the shared state";
    EXPECT_TRUE(shared->listeners.empty());
}

}  // namespace
}  // namespace loadgen
