// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>

#include "base/clock.h"
#include "base/descriptor.h"
#include "base/mutex.h"

namespace loadgen {

// The run's one-shot stop event. Tasks look at it without blocking (one
// atomic load), wait on it with or without a deadline, or poll its
// descriptor beside a socket: the descriptor becomes readable once the
// signal is set and stays readable.
struct StopSignal {
    StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // The one look at the flag without the lock: it is atomic, and a look
    // that just misses the set sees it at the next one, while a waiter
    // tests it under the lock and cannot miss the notice.
    bool isSet() const NO_THREAD_SAFETY_ANALYSIS { return flag.load(std::memory_order_acquire); }
    // Sets the signal and wakes every waiter; later calls do nothing.
    void set() EXCLUDES(mutex);
    void wait() const EXCLUDES(mutex);
    // Returns true when the signal is set, false when the deadline passed first.
    bool waitUntil(Clock::time_point deadline) const EXCLUDES(mutex);
    // Readable once the signal is set; -1 when the system gave no eventfd.
    int descriptor() const { return eventFd.get(); }

    // The instant the run's timer sets the signal (run/timer.h).
    void setDeadline(Clock::time_point deadline) { due.store(deadline, std::memory_order_release); }
    // Sets the signal once its deadline has passed, for a task that may get
    // a processor long before the timer's own thread does (load/cpu_worker.h
    // says when); returns isSet(). A clock read each look.
    bool setIfDue() EXCLUDES(mutex);

private:
    // Read without the lock (isSet); set under it, so that a waiter that
    // tested it under the lock cannot miss the notice.
    std::atomic<bool> flag GUARDED_BY(mutex){false};
    // No lock: one instant, given once; a task that looks before it is
    // given finds none yet, and looks again.
    std::atomic<Clock::time_point> due{Clock::time_point::max()};
    // Waiting changes nothing of the signal: const waits lock these too.
    mutable Mutex mutex;
    mutable CondVar changed GUARDED_BY(mutex);
    Descriptor eventFd;
};

}  // namespace loadgen
