// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "base/clock.h"
#include "base/thread_annotations.h"

namespace loadgen {

// A std::mutex that clang's thread-safety analysis knows as a lock. Its
// destructor stays trivial, as std::mutex's is, so that tasks still
// running as the process exits never meet a destroyed one.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { held.lock(); }
    void unlock() RELEASE() { held.unlock(); }

private:
    friend class CondVar;
    std::mutex held;
};
static_assert(std::is_trivially_destructible_v<Mutex>);

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : locked(mutex) { locked.lock(); }
    ~MutexLock() RELEASE() { locked.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& locked;
};

// A condition variable, waited on with the Mutex that guards its condition
// held, which each wait names. The CondVar itself is declared GUARDED_BY
// that Mutex, so that the analysis refuses a wait or a notice under any
// other lock. The waits can wake without a notice: callers test their
// condition in a loop, in their own code, where the analysis sees what
// the condition reads.
class CondVar {
public:
    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock held(mutex.held, std::adopt_lock);
        changed.wait(held);
        held.release();
    }
    // False once the deadline has passed.
    bool waitUntil(Mutex& mutex, Clock::time_point deadline) REQUIRES(mutex) {
        std::unique_lock held(mutex.held, std::adopt_lock);
        const bool notified = changed.wait_until(held, deadline) == std::cv_status::no_timeout;
        held.release();
        return notified;
    }
    void notifyAll() { changed.notify_all(); }

private:
    std::condition_variable changed;
};

}  // namespace loadgen
