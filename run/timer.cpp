// SPDX-License-Identifier: Apache-2.0
#include "run/timer.h"

#include <cerrno>

#include "base/elapsed.h"
#include "run/task.h"

namespace loadgen {

namespace {

// Nanoseconds from the clock's origin, the count an absolute sleep takes.
int64_t sinceClockOrigin(Clock::time_point instant) { return nanosecondsBetween(Clock::time_point{}, instant); }

// Sleeps towards `deadline`; returns early on a signal, at a held target,
// or after a failed sleep, so the caller looks at the clock again.
void sleepTowards(Clock::time_point deadline) {
    timespec due = sleepTarget(sinceClockOrigin(deadline));
    int error = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    if (error != 0 && error != EINTR) {
        // A sleep the system refuses must not end the run early: wait a
        // second at a time instead.
        timespec second{1, 0};
        nanosleep(&second, nullptr);
    }
}

}  // namespace

std::optional<Clock::time_point> durationDeadline(Clock::time_point from, int64_t seconds) {
    if (seconds <= 0) return from;
    constexpr int64_t maxNanoseconds = std::numeric_limits<int64_t>::max();
    if (seconds > maxNanoseconds / nanosecondsPerSecond) return std::nullopt;
    int64_t delay = seconds * nanosecondsPerSecond;
    int64_t now = sinceClockOrigin(from);
    if (now > 0 && delay > maxNanoseconds - now) return std::nullopt;
    return from + std::chrono::nanoseconds(delay);
}

timespec sleepTarget(int64_t nanoseconds, int64_t maxSeconds) {
    int64_t seconds = nanoseconds / nanosecondsPerSecond;
    if (seconds > maxSeconds) return timespec{static_cast<time_t>(maxSeconds), 0};
    return timespec{static_cast<time_t>(seconds), static_cast<long>(nanoseconds % nanosecondsPerSecond)};
}

Result<void> armStopTimer(StopSignal& stop, Clock::time_point deadline) {
    // Before the task: tasks that look at the deadline themselves keep it
    // even when the task cannot be started.
    stop.setDeadline(deadline);
    return startTask([&stop, deadline] {
        // steady_clock is CLOCK_MONOTONIC, so the absolute sleep ends exactly
        // at the deadline however often it is interrupted.
        while (Clock::now() < deadline) sleepTowards(deadline);
        stop.set();
    });
}

RunDeadline armRunDeadline(StopSignal& stop, int64_t durSeconds) {
    std::optional<Clock::time_point> deadline = durationDeadline(Clock::now(), durSeconds);
    if (deadline && armStopTimer(stop, *deadline).ok()) return {};
    return {deadline};
}

void waitForRunEnd(const RunDeadline& deadline, StopSignal& stop, CompletionCounter& counter) {
    if (deadline.keptByWait && !counter.waitZeroUntil(*deadline.keptByWait)) stop.set();
    counter.waitZero();
}

}  // namespace loadgen
