// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "support/child_process.h"

namespace loadgen::testing {

// The seconds the summary line may show: from `least` to `most`, and never
// more than the harness measured around the child (plus the rounding to one
// decimal).
struct RunLength {
    double least = 0;
    double most = 0;
};

// A run with nothing to wait for: far below any duration the tests give it.
RunLength endsAtOnce();
// A run that lasts its duration of `seconds` and ends soon after.
RunLength lasts(int seconds);

// The output is exactly `before` followed by the summary line, and the
// summary's figure fits `length`. Progress reports may stand anywhere
// before the summary, as long as they count up within the time the
// harness measured: a run that has nothing to wait for still lasts a
// second on a busy machine, and the reporter then tells that second.
::testing::AssertionResult printedThenSummary(const ChildResult& result, const std::string& before, RunLength length);
// The same with `before` given as a regular expression for the whole text
// before the summary.
::testing::AssertionResult matchedThenSummary(const ChildResult& result, const std::string& beforePattern,
                                              RunLength length);

// The progress reports in the output count up without repeats, from 1 to
// no more than the seconds the harness measured, and there are at least
// `least` of them. The reporter drops a tick it meets late, by design, so a
// run under load may skip a number; it may never go back or run ahead.
::testing::AssertionResult progressCountsUp(const ChildResult& result, size_t least = 1);

}  // namespace loadgen::testing
