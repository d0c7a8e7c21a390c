// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "bandwidth/dialer.h"
#include "bandwidth/net_error.h"
#include "run/console.h"
#include "run/elapsed.h"
#include "run/quote.h"

namespace loadgen {

namespace {

// How a write of the whole buffer ended.
struct SendEnd {
    bool stopped = false;  // given up at the stop, part of it maybe sent
    int error = 0;         // the error number of the send that failed
};

// Waits until `fd` takes more or `stop` is set; false at the stop.
bool waitWritableUnlessStopped(int fd, const StopSignal& stop) {
    pollfd waits[2] = {{fd, POLLOUT, 0}, {stop.descriptor(), POLLIN, 0}};
    const bool stopPolled = stop.descriptor() >= 0;
    while (!stop.isSet()) {
        int ready = poll(waits, stopPolled ? 2 : 1, stopPolled ? -1 : stopLookMs);
        if (ready > 0 && waits[0].revents != 0) return true;
    }
    return false;
}

// Sends all `size` bytes on the non-blocking `fd`, going on through partial
// sends. A peer that does not read holds the send up only until the stop:
// the run's deadline is never overrun by a full socket. A closed peer is an
// error (EPIPE), never a signal.
SendEnd sendAll(int fd, const char* data, size_t size, const StopSignal& stop) {
    while (size > 0) {
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return {false, errno};
            if (!waitWritableUnlessStopped(fd, stop)) return {true, 0};
            continue;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
        // A short send means the socket is full: wait at once rather than
        // spend a send on being told so.
        if (size > 0 && !waitWritableUnlessStopped(fd, stop)) return {true, 0};
    }
    return {};
}

// Mebibytes per second over `nanoseconds`; 0 when nothing was sent.
double sendRate(int64_t sentBytes, int64_t nanoseconds) {
    double seconds = elapsedSeconds(nanoseconds);
    if (sentBytes == 0 || seconds <= 0) return 0.0;
    return static_cast<double>(sentBytes) * 0x1p-20 / seconds;
}

std::string rateText(double mebibytesPerSecond) {
    char text[128];
    std::snprintf(text, sizeof text, "带宽测试完成，总发送 %.2f MB/s\n", mebibytesPerSecond);
    return text;
}

bool printWriteFailure(const std::string& endpoints, std::string_view call, int error) {
    printMessage(failureLine(writeErrorLabel, netErrorText("write", endpoints, callFailure(call, error))));
    return false;
}

}  // namespace

bool startClient(const std::string& addr, StopSignal& stop) {
    Result<Descriptor> dialed = dialAddress(addr, stop);
    if (!dialed.ok()) {
        printMessage(failureLine(dialErrorLabel, dialed.error()));
        return false;
    }
    const int fd = dialed->get();
    // Taken now: once the peer resets, the socket may no longer know it.
    const std::string endpoints = connectionText(fd);
    printMessage("带宽测试客户端已连接 " + escapeControls(addr) + "\n");

    std::unique_ptr<char[]> data(new (std::nothrow) char[sendBufferBytes]());  // zero-filled
    if (!data) return printWriteFailure(endpoints, "allocate", ENOMEM);
    const Clock::time_point start = Clock::now();
    int64_t sent = 0;
    while (!stop.isSet()) {
        SendEnd end = sendAll(fd, data.get(), sendBufferBytes, stop);
        if (end.error != 0) return printWriteFailure(endpoints, "write", end.error);
        // What part of a write held up at the stop went out is not counted.
        if (end.stopped) break;
        sent += static_cast<int64_t>(sendBufferBytes);
    }
    printMessage(rateText(sendRate(sent, nanosecondsBetween(start, Clock::now()))));
    return true;
}

}  // namespace loadgen
