// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace loadgen::testing {

// The sanitizers the tests and the program were built with ("" for none),
// passed in by the build.
inline constexpr std::string_view sanitizer = LOADGEN_TEST_SANITIZER;
inline constexpr bool instrumented = !sanitizer.empty();

// In a cross build, the emulator that runs the program, its words joined
// by tabs ("" for a native build).
inline constexpr std::string_view emulator = LOADGEN_TEST_EMULATOR;
inline constexpr bool emulated = !emulator.empty();

// How much later than asked a run or a task may end and still count as on
// time. Instrumented builds start, stop and switch threads several times
// slower, and parallel tests on two processors add their own delays; the
// bounds stay far below every duration the tests wait for, so a run that
// waits when it should not still fails.
// An emulator translates the program as it starts and runs it several
// times slower still.
inline constexpr double slackSeconds = emulated ? 3.0 : instrumented ? 2.0 : 1.0;
inline constexpr std::chrono::milliseconds slack{static_cast<int64_t>(slackSeconds * 1000)};

// The -dur of a server whose test is about its clients: far longer than
// they run, and the test stops it after them. A busy host, or an emulated
// one, may take seconds to start a client and resolve its name, or to start
// the server itself.
inline constexpr int outlastsItsClients = 60;

// The longest this host left the calling thread, runnable, without a
// processor while it spun for `window`: tens of microseconds on a quiet
// machine, a scheduler's slice or more beside a CPU hog on every
// processor. A bound on how soon a thread reacts to an event is built on
// this, measured in the same moment as the event, so that the bound grows
// with the host's load rather than with a guess, and a thread that ignores
// the event still misses it.
std::chrono::nanoseconds longestWaitForAProcessor(std::chrono::milliseconds window);

// How long starting a thread that does nothing and joining it takes here
// and now: the part of a reaction that a task's start or end costs.
std::chrono::nanoseconds threadStartAndEnd();

// How long a thread may take here and now to notice an event and end, when
// each of its own steps between two looks takes `step`: ten times the
// longest wait for a processor just measured and ten steps.
std::chrono::nanoseconds reactionBound(std::chrono::nanoseconds longestWait, std::chrono::nanoseconds step);

}  // namespace loadgen::testing
