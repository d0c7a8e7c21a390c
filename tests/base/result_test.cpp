// SPDX-License-Identifier: Apache-2.0
#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/system_error.h"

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

TEST(Result, AFailedOneHoldsItsTextAndErrorNumber) {
    const Result<int> failed(Failure{"dial tcp: connection refused", ECONNREFUSED});
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "dial tcp: connection refused");
    EXPECT_EQ(failed.errorNumber(), ECONNREFUSED);
    const Result<int> withoutNumber(Failure{"invalid port"});
    EXPECT_EQ(withoutNumber.errorNumber(), 0);
}

// The form for calls that make nothing: good by default, failed only by a
// Failure, and the failure is the one it was given.
TEST(Result, AValuelessOneIsGoodUntilGivenAFailure) {
    const Result<void> good;
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(good.error(), "");
    EXPECT_EQ(good.errorNumber(), 0);
    const Result<void> failed = failedCall("listen", EADDRINUSE);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "listen: address already in use");
    EXPECT_EQ(failed.errorNumber(), EADDRINUSE);
    // A failure without a number still fails.
    EXPECT_FALSE(Result<void>(Failure{"no room for more tasks"}).ok());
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
