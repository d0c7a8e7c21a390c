// SPDX-License-Identifier: Apache-2.0
#include "base/result.h"

#include <gtest/gtest.h>

#include <string>

namespace loadgen {
namespace {

// Pins down the two states of a result: a good one gives its value through value() and the arrow
// and has an empty error text, while a failed one gives its text and ends the process when its
// value is read.
TEST(Result, AGoodOneHoldsItsValueAndNoText) {
    Result<std::string> good(std::string("value"));
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value(), "value");
    EXPECT_EQ(good->size(), 5u);
    EXPECT_EQ(good.error(), "");
}

TEST(Result, AFailedOneHoldsItsText) {
    const Result<int> failed(Failure{"dial tcp: connection refused"});
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "dial tcp: connection refused");
}

TEST(ResultDeathTest, ReadingTheValueOfAFailedOneEndsTheProcess) {
    // The default style forks without exec, which works under qemu-user too.
    Result<int> failed(Failure{"no value"});
    // The empty pattern matches any output, so only the death is checked.
    EXPECT_DEATH(failed.value(), "");
    const Result<std::string> constFailed(Failure{"no value"});
    EXPECT_DEATH((void)constFailed->size(), "");
}

}  // namespace
}  // namespace loadgen
