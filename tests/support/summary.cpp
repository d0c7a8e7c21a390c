// SPDX-License-Identifier: Apache-2.0
#include "support/summary.h"

#include <cstddef>
#include <regex>
#include <vector>

#include "support/expected_output.h"
#include "support/timing.h"

namespace loadgen::testing {

namespace {

// Checks a finished child's captured output against the seconds the harness measured around it.
// The two summary checks share one path: splitSummary cuts the output at the last summary line,
// the caller compares the text before it, and only then does figureFits judge the figure. A
// missing or malformed summary leaves the whole output as the text and -1 as the figure, so it
// fails at one step or the other. Progress reports are checked separately, by scanning the whole
// output.
struct Split {
    std::string before;
    double seconds = -1;  // -1 when there is no well-formed summary at the end
};

Split splitSummary(const std::string& out) {
    size_t at = out.rfind(summaryStarted);
    if (at == std::string::npos) return {out};
    std::smatch figure;
    std::string tail = out.substr(at + summaryStarted.size());
    // The whole tail must match, so a second decimal, a missing final newline or anything printed
    // after the summary counts as no summary.
    if (!std::regex_match(tail, figure, std::regex("([0-9]+\\.[0-9]) 秒\n"))) return {out};
    return {out.substr(0, at), std::stod(figure[1])};
}

::testing::AssertionResult figureFits(const ChildResult& result, double seconds, RunLength length) {
    // The figure is rounded to one decimal; 1e-9 absorbs the reading of it.
    constexpr double rounding = 0.05 + 1e-9;
    if (seconds < 0) return ::testing::AssertionFailure() << "no summary line at the end of:\n" << result.out;
    // With 0.06 s measured the limit is about 0.11, so a shown 0.1 passes as rounded up and 0.2
    // fails.
    if (seconds > result.seconds + rounding) {
        return ::testing::AssertionFailure()
               << "the summary shows " << seconds << " s, the harness measured " << result.seconds << " s";
    }
    if (seconds + rounding < length.least || seconds > length.most + rounding) {
        return ::testing::AssertionFailure()
               << "the summary shows " << seconds << " s, expected " << length.least << " to " << length.most << " s";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult progressCountsUp(const ChildResult& result, size_t least) {
    const std::regex report(progressReport);
    std::vector<long> seconds;
    for (auto it = std::sregex_iterator(result.out.begin(), result.out.end(), report); it != std::sregex_iterator();
         ++it) {
        seconds.push_back(std::stol(it->str().substr(progressStarted.size())));
    }
    if (seconds.size() < least) {
        return ::testing::AssertionFailure() << seconds.size() << " reports, expected at least " << least;
    }
    for (size_t i = 0; i < seconds.size(); ++i) {
        if (seconds[i] < 1 || (i > 0 && seconds[i] <= seconds[i - 1])) {
            return ::testing::AssertionFailure()
                   << "report " << i << " shows " << seconds[i] << " after " << (i > 0 ? seconds[i - 1] : 0);
        }
    }
    if (!seconds.empty() && static_cast<double>(seconds.back()) > result.seconds) {
        return ::testing::AssertionFailure()
               << "the last report shows " << seconds.back() << " s, the harness measured " << result.seconds << " s";
    }
    return ::testing::AssertionSuccess();
}

RunLength endsAtOnce() { return {0, slackSeconds}; }

// For 2 seconds and a slack of 1.0 this gives 2 to 3; a shown 1.9 still fails, since 1.95 is below
// 2.
RunLength lasts(int seconds) { return {static_cast<double>(seconds), seconds + slackSeconds}; }

// `text` without its progress reports.
std::string withoutReports(const std::string& text) { return std::regex_replace(text, std::regex(progressReport), ""); }

::testing::AssertionResult printedThenSummary(const ChildResult& result, const std::string& before, RunLength length) {
    Split split = splitSummary(result.out);
    if (withoutReports(split.before) != before) {
        return ::testing::AssertionFailure() << "before the summary:\n" << split.before << "\nexpected:\n" << before;
    }
    if (::testing::AssertionResult counted = progressCountsUp(result, 0); !counted) return counted;
    return figureFits(result, split.seconds, length);
}

::testing::AssertionResult matchedThenSummary(const ChildResult& result, const std::string& beforePattern,
                                              RunLength length) {
    Split split = splitSummary(result.out);
    if (!std::regex_match(split.before, std::regex(beforePattern))) {
        return ::testing::AssertionFailure() << "before the summary:\n"
                                             << split.before.substr(0, 2000) << "\ndoes not match:\n"
                                             << beforePattern;
    }
    return figureFits(result, split.seconds, length);
}

}  // namespace loadgen::testing
