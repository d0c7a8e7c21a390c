// SPDX-License-Identifier: Apache-2.0
#include "run/progress_reporter.h"

#include "base/elapsed.h"
#include "run/console.h"
#include "run/messages.h"

namespace loadgen {

namespace {
constexpr std::chrono::nanoseconds period = std::chrono::seconds(1);
}

Clock::time_point nextTickAfter(Clock::time_point creation, Clock::time_point now) {
    auto periodsPassed = (now - creation) / period;
    return creation + (periodsPassed + 1) * period;
}

int64_t reportedSeconds(Clock::time_point start, Clock::time_point tick) {
    return static_cast<int64_t>(elapsedSeconds(nanosecondsBetween(start, tick)));
}

void progressReporter(StopSignal& stop, Clock::time_point start) {
    const Clock::time_point creation = Clock::now();
    Clock::time_point due = creation + period;
    for (;;) {
        if (stop.waitUntil(due)) return;
        Clock::time_point now = Clock::now();
        if (now < due) continue;
        // The signal may be set between the wait and the write; a report
        // after it would land behind the client's rate line.
        printMessageUnlessStopped(progressLine(reportedSeconds(start, due)), stop);
        due = nextTickAfter(creation, now);
    }
}

}  // namespace loadgen
