// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/client.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "bandwidth/dialer.h"
#include "bandwidth/net_error.h"
#include "run/console.h"
#include "run/elapsed.h"

namespace loadgen {

namespace {

// Sends all `size` bytes, going on through partial sends. Returns 0, or the
// error number of the send that failed. A closed peer is an error (EPIPE),
// never a signal.
int sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return 0;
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

void printWriteFailure(const std::string& endpoints, std::string_view call, int error) {
    printMessage(failureLine(writeErrorLabel, netErrorText("write", endpoints, callFailure(call, error))));
}

}  // namespace

void startClient(const std::string& addr, StopSignal& stop) {
    Result<Descriptor> dialed = dialAddress(addr);
    if (!dialed.ok()) {
        printMessage(failureLine(dialErrorLabel, dialed.error()));
        return;
    }
    const int fd = dialed->get();
    // Taken now: once the peer resets, the socket may no longer know it.
    const std::string endpoints = connectionText(fd);
    printMessage("带宽测试客户端已连接 " + addr + "\n");

    std::unique_ptr<char[]> data(new (std::nothrow) char[sendBufferBytes]());  // zero-filled
    if (!data) return printWriteFailure(endpoints, "allocate", ENOMEM);
    const Clock::time_point start = Clock::now();
    int64_t sent = 0;
    while (!stop.isSet()) {
        if (int error = sendAll(fd, data.get(), sendBufferBytes); error != 0) {
            return printWriteFailure(endpoints, "write", error);
        }
        sent += static_cast<int64_t>(sendBufferBytes);
    }
    printMessage(rateText(sendRate(sent, nanosecondsBetween(start, Clock::now()))));
}

}  // namespace loadgen
