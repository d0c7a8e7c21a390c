// SPDX-License-Identifier: Apache-2.0
#include "cli/integer_value.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace loadgen {
namespace {

// Runs parseInteger over two tables, one of texts with their values and one of texts with the kind
// of error they must give. Together they fix the grammar: an optional sign, an optional base
// prefix, and single underscores between digits or right after the prefix.
struct Readable {
    const char* text;
    int64_t value;
};

// A leading 0 alone means octal, so "017" and "0_17" are both 1 * 8 + 7 = 15. INT64_MIN must be
// read although its magnitude, 2^63, does not fit a positive int64_t.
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
        Result<int64_t> parsed = parseInteger(c.text);
        // Must be fatal, since value() of a failed result ends the process.
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed.value(), c.value) << c.text;
    }
}

struct Unreadable {
    const char* text;
    std::string_view error;
};

// Syntax goes before range: "99999999999999999999x" is too large as well, yet the stray letter
// decides. "08" fails because 8 is no octal digit.
TEST(IntegerValue, RejectsWithTheRightKindOfError) {
    const Unreadable cases[] = {
        {"", integerSyntaxError},
        {"+", integerSyntaxError},
        {"-", integerSyntaxError},
        {"10s", integerSyntaxError},
        {" 1", integerSyntaxError},
        {"1 ", integerSyntaxError},
        {"08", integerSyntaxError},
        {"0x", integerSyntaxError},
        {"0b", integerSyntaxError},
        {"0o", integerSyntaxError},
        {"0x_", integerSyntaxError},
        {"0b2", integerSyntaxError},
        {"0xg", integerSyntaxError},
        {"1__0", integerSyntaxError},
        {"_1", integerSyntaxError},
        {"1_", integerSyntaxError},
        {"-_1", integerSyntaxError},
        {"0x1__F", integerSyntaxError},
        {"0_x1F", integerSyntaxError},
        {"--5", integerSyntaxError},
        {"+-5", integerSyntaxError},
        {"1e3", integerSyntaxError},
        {"1.5", integerSyntaxError},
        {"99999999999999999999x", integerSyntaxError},
        {"9223372036854775808", integerRangeError},
        {"-9223372036854775809", integerRangeError},
        {"0x8000000000000000", integerRangeError},
        {"99999999999999999999999999", integerRangeError},
        {"1_000_000_000_000_000_000_000", integerRangeError},
    };
    for (const Unreadable& c : cases) {
        Result<int64_t> parsed = parseInteger(c.text);
        // The quotes make empty texts and outer blanks visible in the output.
        ASSERT_FALSE(parsed.ok()) << '"' << c.text << '"';
        EXPECT_EQ(parsed.error(), c.error) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace loadgen
