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
#include <utility>
#include <vector>

#include "support/loopback.h"

namespace loadgen {
namespace {

using namespace std::chrono_literals;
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
    int room = 4 * int{receiveBudgetBytes};
    setsockopt(pair.accepted, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    int least = 1;
    setsockopt(pair.dialled, SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
    for (int i = 0; i < 5 && waiting(pair.accepted) <= receiveBudgetBytes; ++i) {
        fill(pair);
        std::this_thread::sleep_for(20ms);
    }
    size_t before = waiting(pair.accepted);
    ASSERT_GT(before, receiveBudgetBytes) << "the kernel holds less than one budget here";
    std::unique_ptr<char[]> buffer(new char[receiveBudgetBytes]);
    EXPECT_TRUE(connectionHandler(pair.accepted, buffer.get()));
    size_t after = waiting(pair.accepted);
    EXPECT_LT(after, before);
    EXPECT_GE(after + receiveBudgetBytes, before);
}

TEST(ReceiveLoop, AnEmptyConnectionWaitsAndAClosedOneEnds) {
    LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    fcntl(pair.accepted, F_SETFL, O_NONBLOCK);
    std::unique_ptr<char[]> buffer(new char[receiveBudgetBytes]);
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
    std::unique_ptr<char[]> buffer(new char[receiveBudgetBytes]);
    EXPECT_FALSE(connectionHandler(pair.accepted, buffer.get()));
}

TEST(ReceiveLoop, LoopsDrainAndCloseWhatTheyAreHanded) {
    int error = 0;
    std::vector<ReceiveLoop> loops = startReceiveLoops(2, error);
    ASSERT_EQ(loops.size(), 2u) << error;
    LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    fcntl(pair.accepted, F_SETFL, O_NONBLOCK);
    ASSERT_EQ(handToLoop(loops[1], Descriptor(std::exchange(pair.accepted, -1))), 0);  // the loop's now
    // Far more than the socket buffers hold: it only goes out if the loop reads.
    std::vector<char> block(65536);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(send(pair.dialled, block.data(), block.size(), MSG_NOSIGNAL), ssize_t(block.size())) << i;
    }
    shutdown(pair.dialled, SHUT_WR);
    // The loop closes its end once the stream is over.
    pollfd closed{pair.dialled, POLLIN, 0};
    ASSERT_EQ(poll(&closed, 1, 5000), 1);
    char byte;
    EXPECT_EQ(recv(pair.dialled, &byte, 1, 0), 0);
}

TEST(ReceiveLoop, AConnectionThatCannotBeWatchedIsClosedWithTheReason) {
    int error = 0;
    std::vector<ReceiveLoop> loops = startReceiveLoops(1, error);
    ASSERT_EQ(loops.size(), 1u) << error;
    LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    int connection = pair.accepted;
    pair.accepted = -1;
    ASSERT_EQ(handToLoop(loops[0], Descriptor(connection)), 0);
    // Handed again it is refused, and the refusal closes it.
    EXPECT_EQ(handToLoop(loops[0], Descriptor(connection)), EEXIST);
    EXPECT_EQ(fcntl(connection, F_GETFD), -1);
    int other = dup(pair.dialled);
    EXPECT_EQ(handToLoop(ReceiveLoop{-1}, Descriptor(other)), EBADF);
    EXPECT_EQ(fcntl(other, F_GETFD), -1);
}

}  // namespace
}  // namespace loadgen
