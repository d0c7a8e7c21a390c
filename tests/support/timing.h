#pragma once

#include <chrono>
#include <string_view>

namespace loadgen::testing {

// The sanitizers the tests and the program were built with ("" for none),
// passed in by the build.
inline constexpr std::string_view sanitizer = LOADGEN_TEST_SANITIZER;
inline constexpr bool instrumented = !sanitizer.empty();

// How much later than asked a run or a task may end and still count as on
// time. Instrumented builds start, stop and switch threads several times
// slower, and parallel tests on two processors add their own delays; the
// bounds stay far below every duration the tests wait for, so a run that
// waits when it should not still fails.
inline constexpr double slackSeconds = instrumented ? 2.0 : 1.0;
inline constexpr std::chrono::milliseconds slack{instrumented ? 2000 : 1000};

}  // namespace loadgen::testing
