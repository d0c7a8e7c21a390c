// SPDX-License-Identifier: Apache-2.0
// Loaded into the program under test with LD_PRELOAD: every poll or
// epoll_wait after the first LOADGEN_TEST_POLLS_BEFORE_FAILURE (0 when
// unset) fails with ENOMEM, as when the kernel has no memory for a poll
// table, so that what the program does then can be tried. The waits that
// pass go to ppoll and epoll_pwait, which are not replaced.

// glibc's fortified poll is an inline definition of its own, which this
// one would redefine.
#undef _FORTIFY_SOURCE

#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <ctime>

#include "support/env_countdown.h"

namespace {

loadgen::testing::EnvCountdown passesLeft{"LOADGEN_TEST_POLLS_BEFORE_FAILURE"};

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's names are reserved ones
extern "C" int poll(pollfd* fds, nfds_t count, int timeoutMs) {
    if (!passesLeft.take()) {
        errno = ENOMEM;
        return -1;
    }
    timespec timeout{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1'000'000};
    return ppoll(fds, count, timeoutMs < 0 ? nullptr : &timeout, nullptr);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's names are reserved ones
extern "C" int epoll_wait(int epollFd, epoll_event* events, int count, int timeoutMs) {
    if (!passesLeft.take()) {
        errno = ENOMEM;
        return -1;
    }
    return epoll_pwait(epollFd, events, count, timeoutMs, nullptr);
}
