// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/client.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "bandwidth/address.h"
#include "bandwidth/dialer.h"
#include "bandwidth/net_error.h"
#include "base/elapsed.h"
#include "base/quote.h"
#include "run/console.h"
#include "run/messages.h"
#include "run/timer.h"
#include "run/wait_ready.h"

namespace loadgen {

namespace {

// How a write of the whole buffer ended.
struct [[nodiscard]] SendEnd {
    size_t sent = 0;       // bytes the kernel took
    bool stopped = false;  // given up at the stop, part of it maybe sent
    Result<void> status;   // the send that failed, where one did
};

// Waits until `fd` takes more or `stop` is set; false at the stop.
// A poll that fails is tried again, at waitReady's pace, until the stop.
bool waitWritableUnlessStopped(int fd, const StopSignal& stop) {
    for (;;) {
        const WaitEnd end = waitReady(fd, POLLOUT, stop);
        if (end == WaitEnd::ready) return true;
        if (end == WaitEnd::stopped) return false;
    }
}

// Sends all `size` bytes on the non-blocking `fd`, going on through partial
// sends. A peer that does not read holds the send up only until the stop:
// the run's deadline is never overrun by a full socket. A closed peer is an
// error (EPIPE), never a signal.
SendEnd sendAll(int fd, const char* data, size_t size, const StopSignal& stop) {
    SendEnd end;
    while (end.sent < size) {
        ssize_t sent = send(fd, data + end.sent, size - end.sent, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return {end.sent, false, failedCall("write", errno)};
            if (!waitWritableUnlessStopped(fd, stop)) return {end.sent, true, {}};
            continue;
        }
        end.sent += static_cast<size_t>(sent);
        // A short send means the socket is full: wait at once rather than
        // spend a send on being told so.
        if (end.sent < size && !waitWritableUnlessStopped(fd, stop)) return {end.sent, true, {}};
    }
    return end;
}

// The acknowledgement of what reached the server by the stop is still on
// its way back then: half the least round trip the connection saw, which
// leaves out queueing on the way there. Waited for at most this long, so
// that a very distant peer delays the end by no more.
constexpr int64_t longestAckWaitNs = 250'000'000;

void waitForAcknowledgements(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return;
    if (length < offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt) return;  // an older kernel
    const int64_t halfRoundTripNs = std::min<int64_t>(int64_t{info.tcpi_min_rtt} * 1000 / 2, longestAckWaitNs);
    timespec wait = sleepTarget(halfRoundTripNs);
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// What of the `handed` bytes the server has acknowledged: the kernel still
// holds the rest, unsent or unacknowledged (SIOCOUTQ). On a slow or distant
// link that is megabytes at the stop, which never reached the server in
// time; counted, they would overstate the rate by tens of percent. Where
// the socket cannot say, the bytes handed over.
int64_t deliveredBytes(int fd, int64_t handed) {
    waitForAcknowledgements(fd);
    int unacknowledged = 0;
    if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return handed;
    return std::max<int64_t>(handed - unacknowledged, 0);
}

// Mebibytes per second over `nanoseconds`; 0 when nothing arrived.
double sendRate(int64_t deliveredBytes, int64_t nanoseconds) {
    double seconds = elapsedSeconds(nanoseconds);
    if (deliveredBytes == 0 || seconds <= 0) return 0.0;
    return static_cast<double>(deliveredBytes) * 0x1p-20 / seconds;
}

bool printWriteFailure(const std::string& endpoints, const Failure& failure) {
    printMessage(failureLine(writeErrorLabel, netErrorText("write", endpoints, failure.text)));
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
    printMessage(clientConnectedLine(escapeControls(addr)));

    std::unique_ptr<char[]> data(new (std::nothrow) char[sendBufferBytes]());  // zero-filled
    if (!data) return printWriteFailure(endpoints, failedCall("allocate", ENOMEM));
    const Clock::time_point start = Clock::now();
    int64_t handed = 0;
    while (!stop.isSet()) {
        SendEnd end = sendAll(fd, data.get(), sendBufferBytes, stop);
        if (!end.status.ok()) return printWriteFailure(endpoints, end.status.failed());
        handed += static_cast<int64_t>(end.sent);
        if (end.stopped) break;
    }
    // The sending time ends at the stop; the count is what of it the
    // server had by then.
    const int64_t sendingNs = nanosecondsBetween(start, Clock::now());
    printMessage(figureLine(rateFormat, sendRate(deliveredBytes(fd, handed), sendingNs)));
    return true;
}

}  // namespace loadgen
