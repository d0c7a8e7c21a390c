// SPDX-License-Identifier: Apache-2.0
// Loaded into the program under test with LD_PRELOAD: makes the first N
// allocations of exactly the size of the bandwidth client's send buffer or
// of a receive loop's buffer fail, so that running out of memory there can
// be tried without starving the whole machine. N comes from
// LOADGEN_TEST_FAILED_ALLOCATIONS. With LOADGEN_TEST_FAIL_ABOVE set, every
// allocation of more than that many bytes fails as well, as in a small
// address space; with LOADGEN_TEST_FAIL_OFF_MAIN set, every allocation of
// a task's thread. With LOADGEN_TEST_FAILED_AFTER_ACCEPT=N, a thread's
// accept that found no free descriptor opens a window that its next
// epoll_wait closes, and every allocation of that thread inside it fails,
// as when memory runs out in the middle of a receive loop's step (the
// line of a peer it refuses at the open-files limit, say): chosen by the
// calls around them, not by size. N windows fail something; a window in
// which the thread allocated nothing does not count.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "bandwidth/client.h"
#include "bandwidth/receive_loop.h"
#include "support/env_countdown.h"

extern "C" void* __libc_malloc(size_t size);  // NOLINT(bugprone-reserved-identifier): glibc's own allocator

namespace {

bool isBuffer(size_t size) { return size == loadgen::sendBufferBytes || size == loadgen::receiveBufferBytes; }

loadgen::testing::EnvCountdown failuresLeft{"LOADGEN_TEST_FAILED_ALLOCATIONS"};

// Read on first use, like the count; SIZE_MAX when unset.
std::atomic<size_t> failAbove{0};

bool tooLarge(size_t size) {
    size_t above = failAbove.load();
    if (above == 0) {
        const char* setting = getenv("LOADGEN_TEST_FAIL_ABOVE");
        above = setting ? strtoul(setting, nullptr, 10) : SIZE_MAX;
        failAbove.store(above);
    }
    return size > above;
}

// With LOADGEN_TEST_FAIL_OFF_MAIN set, every allocation of a thread other
// than the main one fails: a task then runs out of memory wherever it first
// allocates, whatever the sizes, while the coordinator goes on.
std::atomic<int> offMain{-1};

bool offTheMainThread() {
    int setting = offMain.load();
    if (setting < 0) {
        setting = getenv("LOADGEN_TEST_FAIL_OFF_MAIN") ? 1 : 0;
        offMain.store(setting);
    }
    return setting == 1 && syscall(SYS_gettid) != getpid();
}

loadgen::testing::EnvCountdown windowsLeft{"LOADGEN_TEST_FAILED_AFTER_ACCEPT"};

// A thread's open window, by thread id (modulo the size: the program's few
// threads never share a slot), and whether an allocation failed in it. A
// table rather than thread_local: a preload's thread_local may allocate on
// a thread's first use, from inside malloc.
struct Window {
    std::atomic<pid_t> thread{0};
    std::atomic<int> failed{0};  // not bool: riscv64 has no one-byte atomics without libatomic
};
Window windows[256];

pid_t thisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }
Window& windowOf(pid_t thread) { return windows[static_cast<size_t>(thread) % 256]; }

bool inWindow() {
    if (!windowsLeft.any()) return false;
    Window& window = windowOf(thisThread());
    if (window.thread.load() != thisThread()) return false;
    window.failed.store(1);
    return true;
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's names are reserved ones
extern "C" int accept4(int listener, sockaddr* address, socklen_t* length, int flags) {
    const auto taken = static_cast<int>(syscall(SYS_accept4, listener, address, length, flags));
    const int error = errno;
    if (taken < 0 && (error == EMFILE || error == ENFILE) && windowsLeft.any()) {
        Window& window = windowOf(thisThread());
        if (window.thread.exchange(thisThread()) != thisThread()) window.failed.store(0);
    }
    errno = error;
    return taken;
}

// The waits themselves go to epoll_pwait, which is not replaced.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's names are reserved ones
extern "C" int epoll_wait(int set, epoll_event* events, int most, int timeoutMs) {
    if (windowsLeft.any()) {
        Window& window = windowOf(thisThread());
        pid_t open = thisThread();
        if (window.thread.compare_exchange_strong(open, 0) && window.failed.exchange(0) != 0) windowsLeft.take();
    }
    return epoll_pwait(set, events, most, timeoutMs, nullptr);
}

extern "C" void* malloc(size_t size) {
    if (tooLarge(size) || offTheMainThread() || inWindow()) return nullptr;
    if (isBuffer(size) && failuresLeft.take()) return nullptr;
    return __libc_malloc(size);
}
