// SPDX-License-Identifier: Apache-2.0
#include "base/text.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace loadgen {
namespace {

using Parts = std::vector<std::string_view>;

TEST(Text, SplitKeepsEmptyPartsAndLinesDropThem) {
    EXPECT_EQ(splitBy("0::/a", ':'), (Parts{"0", "", "/a"}));
    // Empty text still splits into one empty part, whereas lines() gives none.
    EXPECT_EQ(splitBy("", ':'), (Parts{""}));
    EXPECT_EQ(splitBy("a:", ':'), (Parts{"a", ""}));
    // The blank line and the empty rest after the final newline both vanish.
    EXPECT_EQ(lines("one\n\ntwo\n"), (Parts{"one", "two"}));
    EXPECT_EQ(lines(""), Parts{});
}

}  // namespace
}  // namespace loadgen
