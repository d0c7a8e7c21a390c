// SPDX-License-Identifier: Apache-2.0
// Loaded into the program under test with LD_PRELOAD: makes the first N
// allocations of exactly the size of the bandwidth client's send buffer or
// of a receive loop's buffer fail, so that running out of memory there can
// be tried without starving the whole machine. N comes from
// LOADGEN_TEST_FAILED_ALLOCATIONS. With LOADGEN_TEST_FAIL_ABOVE set, every
// allocation of more than that many bytes fails as well, as in a small
// address space; with LOADGEN_TEST_FAIL_OFF_MAIN set, every allocation of
// a task's thread. With LOADGEN_TEST_FAILED_AFTER_ACCEPT=N, the first N
// allocations that each follow, on its thread, an accept that found no
// free descriptor fail: chosen by the call before them, not by size, so
// that what a receive loop allocates to refuse a peer at the open-files
// limit (its line) runs out of memory.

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

loadgen::testing::EnvCountdown acceptsBeforeFailure{"LOADGEN_TEST_FAILED_AFTER_ACCEPT"};

// The threads whose accept found no descriptor, by thread id, each taken
// by the thread's next allocation, which fails while the count lasts. A
// slot an id (modulo the size: the program's few threads never share
// one), since a preload's thread_local may itself allocate on first use.
std::atomic<pid_t> afterFailedAccept[256];

std::atomic<pid_t>& slotOf(pid_t thread) { return afterFailedAccept[static_cast<size_t>(thread) % 256]; }

bool takeFailNext() {
    if (!acceptsBeforeFailure.any()) return false;
    const auto thread = static_cast<pid_t>(syscall(SYS_gettid));
    pid_t armed = thread;
    return slotOf(thread).compare_exchange_strong(armed, 0) && acceptsBeforeFailure.take();
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's names are reserved ones
extern "C" int accept4(int listener, sockaddr* address, socklen_t* length, int flags) {
    const auto taken = static_cast<int>(syscall(SYS_accept4, listener, address, length, flags));
    const int error = errno;
    if (taken < 0 && (error == EMFILE || error == ENFILE))
        slotOf(static_cast<pid_t>(syscall(SYS_gettid))).store(static_cast<pid_t>(syscall(SYS_gettid)));
    errno = error;
    return taken;
}

extern "C" void* malloc(size_t size) {
    if (tooLarge(size) || offTheMainThread() || takeFailNext()) return nullptr;
    if (isBuffer(size) && failuresLeft.take()) return nullptr;
    return __libc_malloc(size);
}
