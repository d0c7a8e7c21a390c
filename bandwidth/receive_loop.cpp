// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/receive_loop.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "run/task.h"

namespace loadgen {

namespace {

constexpr int eventsPerWait = 256;

// The loop's one buffer serves every connection of the loop
// (receiveBudgetBytes says why).
void runLoop(int epollFd, std::unique_ptr<char[]> buffer) {
    epoll_event ready[eventsPerWait];
    for (;;) {
        int count = epoll_wait(epollFd, ready, eventsPerWait, -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < count; ++i) {
            int connection = ready[i].data.fd;
            if (connectionHandler(connection, buffer.get())) continue;
            // The loop owns what its epoll set watches; closed, the
            // descriptor also leaves the set.
            Descriptor ended(connection);
        }
    }
}

}  // namespace

bool connectionHandler(int connection, char* buffer) {
    // Level-triggered: a stream with more waiting is reported again on the
    // next round, after the others had theirs.
    for (;;) {
        ssize_t received = recv(connection, buffer, receiveBudgetBytes, MSG_TRUNC | MSG_DONTWAIT);
        if (received > 0) return true;
        if (received == 0) return false;  // the peer closed its end
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

std::vector<ReceiveLoop> startReceiveLoops(int64_t count, int& lastError) {
    std::vector<ReceiveLoop> loops;
    for (int64_t i = 0; i < count; ++i) {
        Descriptor events(epoll_create1(EPOLL_CLOEXEC));
        if (!events.valid()) {
            lastError = errno;
            continue;
        }
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[receiveBudgetBytes]);
        int error = buffer ? 0 : ENOMEM;
        if (buffer) {
            char* raw = buffer.release();
            error = startTask([fd = events.get(), raw] { runLoop(fd, std::unique_ptr<char[]>(raw)); });
            if (error != 0) delete[] raw;
        }
        if (error != 0) {
            lastError = error;
            continue;
        }
        // The loop's task holds it for the rest of the process.
        loops.push_back(ReceiveLoop{events.release()});
    }
    return loops;
}

int handToLoop(const ReceiveLoop& loop, Descriptor connection) {
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLRDHUP;
    watch.data.fd = connection.get();
    if (epoll_ctl(loop.events, EPOLL_CTL_ADD, connection.get(), &watch) != 0) return errno;
    connection.release();  // the loop's from now on
    return 0;
}

}  // namespace loadgen
