// SPDX-License-Identifier: Apache-2.0
// The summary check itself: it must pass a run that fits and fail one that
// waited, ran past what the harness measured, or printed something else.

#include "support/summary.h"
#include "support/expected_output.h"

#include <gtest/gtest.h>

namespace loadgen::testing {
namespace {

ChildResult printed(std::string out, double measuredSeconds) {
    ChildResult result;
    result.out = std::move(out);
    result.seconds = measuredSeconds;
    return result;
}

TEST(SummaryCheck, AcceptsOnlyTheTextAndAFigureThatFit) {
    struct Case {
        std::string out;
        double measured;
        RunLength length;
        bool fits;
    };
    const std::string line = "CPU 压力已启动\n";
    const Case cases[] = {
        {line + "\n测试结束，总运行时间：0.0 秒\n", 0.01, endsAtOnce(), true},
        {line + "\n测试结束，总运行时间：0.1 秒\n", 0.06, endsAtOnce(), true},    // rounded up
        {line + "\n测试结束，总运行时间：0.2 秒\n", 0.06, endsAtOnce(), false},   // more than measured
        {line + "\n测试结束，总运行时间：30.0 秒\n", 30.2, endsAtOnce(), false},  // waited for its duration
        {line + "\n测试结束，总运行时间：2.1 秒\n", 2.2, lasts(2), true},
        {line + "\n测试结束，总运行时间：1.9 秒\n", 2.2, lasts(2), false},              // ended before its duration
        {line + "\n测试结束，总运行时间：9.0 秒\n", 9.1, lasts(2), false},              // far past it
        {"CPU 压力已启动\n\n测试结束，总运行时间：0.0 秒", 0.01, endsAtOnce(), false},  // no final newline
        {"\n测试结束，总运行时间：0.0 秒\n", 0.01, endsAtOnce(), false},                // the line before is missing
        {line + "\n测试结束，总运行时间：0.00 秒\n", 0.01, endsAtOnce(), false},        // two decimals
        {line, 0.01, endsAtOnce(), false},                                              // no summary
        // A run slowed past its first second by a busy machine.
        {line + progress(1) + "\n测试结束，总运行时间：1.0 秒\n", 1.02, endsAtOnce(), true},
        {line + progress(1) + "\n测试结束，总运行时间：0.4 秒\n", 0.45, endsAtOnce(), false},  // ahead of the clock
        {line + progress(1) + progress(2) + "\n测试结束，总运行时间：2.1 秒\n", 2.2, lasts(2), true},
        {line + progress(2) + progress(1) + "\n测试结束，总运行时间：2.1 秒\n", 2.2, lasts(2), false},  // back
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<bool>(printedThenSummary(printed(c.out, c.measured), line, c.length)), c.fits) << c.out;
    }
}

TEST(SummaryCheck, MatchesTheTextBeforeTheSummaryWhole) {
    ChildResult result = printed("a\n" + progress(1) + "\n测试结束，总运行时间：1.0 秒\n", 1.02);
    EXPECT_TRUE(matchedThenSummary(result, "a\n" + anyProgress, lasts(1)));
    EXPECT_FALSE(matchedThenSummary(result, "a\n", lasts(1)));
    EXPECT_FALSE(matchedThenSummary(result, anyProgress, lasts(1)));
}

TEST(SummaryCheck, ProgressMustCountUpWithinTheMeasuredTime) {
    struct Case {
        std::string out;
        double measured;
        bool fits;
    };
    const Case cases[] = {
        {progress(1) + progress(2), 3.1, true},
        {progress(2), 3.1, true},                               // the first tick met late and dropped
        {progress(1) + progress(3), 3.1, true},                 // a gap
        {progress(2) + progress(1), 3.1, false},                // back
        {progress(1) + progress(1), 3.1, false},                // repeated
        {progress(1) + progress(2) + progress(4), 3.1, false},  // ahead of the clock
        {progress(0), 3.1, false},
        {"", 3.1, false},  // none at all
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<bool>(progressCountsUp(printed(c.out, c.measured))), c.fits) << c.out;
    }
}

}  // namespace
}  // namespace loadgen::testing
