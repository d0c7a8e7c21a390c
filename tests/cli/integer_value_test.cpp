// SPDX-License-Identifier: Apache-2.0
#include "cli/integer_value.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace loadgen {
namespace {

struct Readable {
    const char* text;
    int64_t value;
};

TEST(IntegerValue, ReadsEveryAcceptedForm) {
    const Readable cases[] = {
        {"0", 0},
        {"30", 30},
        {"+7", 7},
        {"-5", -5},
        {"0x1E", 30},
        {"0X1e", 30},
        {"-0x10", -16},
        {"+0x10", 16},
        {"0b101", 5},
        {"0B11", 3},
        {"0o17", 15},
        {"0O17", 15},
        {"017", 15},
        {"-017", -15},
        {"00", 0},
        {"1_000", 1000},
        {"0x_1F", 31},
        {"0b_1", 1},
        {"0_17", 15},
        {"1_2_3", 123},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"0x7fffffffffffffff", INT64_MAX},
        {"-0x8000000000000000", INT64_MIN},
        {"0777777777777777777777", INT64_MAX},
    };
    for (const Readable& c : cases) {
        IntegerValue parsed = parseInteger(c.text);
        EXPECT_EQ(parsed.error, IntegerError::none) << c.text;
        EXPECT_EQ(parsed.value, c.value) << c.text;
    }
}

struct Unreadable {
    const char* text;
    IntegerError error;
};

TEST(IntegerValue, RejectsWithTheRightKindOfError) {
    const Unreadable cases[] = {
        {"", IntegerError::syntax},
        {"+", IntegerError::syntax},
        {"-", IntegerError::syntax},
        {"10s", IntegerError::syntax},
        {" 1", IntegerError::syntax},
        {"1 ", IntegerError::syntax},
        {"08", IntegerError::syntax},
        {"0x", IntegerError::syntax},
        {"0b", IntegerError::syntax},
        {"0o", IntegerError::syntax},
        {"0x_", IntegerError::syntax},
        {"0b2", IntegerError::syntax},
        {"0xg", IntegerError::syntax},
        {"1__0", IntegerError::syntax},
        {"_1", IntegerError::syntax},
        {"1_", IntegerError::syntax},
        {"-_1", IntegerError::syntax},
        {"0x1__F", IntegerError::syntax},
        {"0_x1F", IntegerError::syntax},
        {"--5", IntegerError::syntax},
        {"+-5", IntegerError::syntax},
        {"1e3", IntegerError::syntax},
        {"1.5", IntegerError::syntax},
        {"99999999999999999999x", IntegerError::syntax},
        {"9223372036854775808", IntegerError::range},
        {"-9223372036854775809", IntegerError::range},
        {"0x8000000000000000", IntegerError::range},
        {"99999999999999999999999999", IntegerError::range},
        {"1_000_000_000_000_000_000_000", IntegerError::range},
    };
    for (const Unreadable& c : cases) {
        EXPECT_EQ(parseInteger(c.text).error, c.error) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace loadgen
