#include "run/timer.h"

#include <time.h>

#include <cerrno>
#include <limits>

#include "run/task.h"

namespace loadgen {

std::optional<Clock::time_point> durationDeadline(Clock::time_point from, int64_t seconds) {
    if (seconds <= 0) return from;
    constexpr int64_t perSecond = 1'000'000'000;
    constexpr int64_t maxNanoseconds = std::numeric_limits<int64_t>::max();
    if (seconds > maxNanoseconds / perSecond) return std::nullopt;
    int64_t delay = seconds * perSecond;
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count();
    if (now > 0 && delay > maxNanoseconds - now) return std::nullopt;
    return from + std::chrono::nanoseconds(delay);
}

int armStopTimer(StopSignal& stop, Clock::time_point deadline) {
    return startTask([&stop, deadline] {
        int64_t nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        timespec due{static_cast<time_t>(nanoseconds / 1'000'000'000),
                     static_cast<long>(nanoseconds % 1'000'000'000)};
        // steady_clock is CLOCK_MONOTONIC, so the absolute sleep ends exactly
        // at the deadline however often it is interrupted.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        stop.set();
    });
}

}  // namespace loadgen
