// SPDX-License-Identifier: Apache-2.0
#include "base/quote.h"

#include <gtest/gtest.h>

namespace loadgen {
namespace {

struct Quoted {
    std::string_view raw;
    const char* quoted;
};

TEST(Quote, EscapesWhatCannotStandAsItIs) {
    using namespace std::string_view_literals;
    const Quoted cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"\"q\" \\", "\"\\\"q\\\" \\\\\""},
        {"\a\b\t\n\v\f\r", "\"\\a\\b\\t\\n\\v\\f\\r\""},
        {"\x00\x01\x1f\x7f"sv, "\"\\x00\\x01\\x1f\\x7f\""},
        {"\xff\xfe", "\"\\xff\\xfe\""},
        {"\xe4\xb8", "\"\\xe4\\xb8\""},                    // truncated sequence
        {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong slash
        {"\xe0\x80\x80", "\"\\xe0\\x80\\x80\""},           // overlong NUL
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // surrogate
        {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // past U+10FFFF
        {"测试", "\"测试\""},
        {"😀", "\"😀\""},
        {"é", "\"é\""},                                // e + combining acute
        {"\xc2\x80", "\"\\u0080\""},                   // C1 control
        {"\xc2\xa0", "\"\\u00a0\""},                   // no-break space
        {"\xc2\xad", "\"\\u00ad\""},                   // soft hyphen, a format character
        {"\xe2\x80\x8b", "\"\\u200b\""},               // zero width space
        {"\xe2\x80\xa8", "\"\\u2028\""},               // line separator
        {"\xe3\x80\x80", "\"\\u3000\""},               // ideographic space
        {"\xef\xbb\xbf", "\"\\ufeff\""},               // byte order mark
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // the replacement character itself
        {"\xee\x80\x80", "\"\\ue000\""},               // private use
        {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // language tag
        {"\xf0\x9f\x8f\xbb", "\"\xf0\x9f\x8f\xbb\""},  // skin tone modifier, a symbol
        {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},       // noncharacter
        {"a\xffz", "\"a\\xffz\""},
    };
    for (const Quoted& c : cases) EXPECT_EQ(quote(c.raw), c.quoted);
}

TEST(Quote, PrintableFollowsTheCharacterCategories) {
    EXPECT_TRUE(isPrintable(U' '));
    EXPECT_TRUE(isPrintable(U'~'));
    EXPECT_FALSE(isPrintable(U'\t'));
    EXPECT_TRUE(isPrintable(U'\u4e2d'));
    EXPECT_TRUE(isPrintable(U'\u0301'));  // combining mark
    EXPECT_TRUE(isPrintable(U'\U0001F600'));
    EXPECT_TRUE(isPrintable(U'\U00020000'));  // first CJK extension B ideograph
    EXPECT_TRUE(isPrintable(U'\U0002A6DF'));  // its last
    EXPECT_FALSE(isPrintable(U'\u0378'));     // unassigned
    EXPECT_FALSE(isPrintable(U'\u2028'));
    EXPECT_FALSE(isPrintable(0x10FFFF));
}

}  // namespace
}  // namespace loadgen

#include "support/unquote.h"

namespace loadgen {
namespace {

TEST(Quote, QuotedFormUnquotesToTheOriginalBytes) {
    using namespace std::string_view_literals;
    for (std::string_view raw :
         {"\x00 \xff\xc3(\xe2\x82\x28"sv, "tab\there \"x\" \\ 测试"sv, "\xc2\x85\xe2\x80\x8f\xf0\x9f\x98"sv}) {
        EXPECT_EQ(testing::unquote(quote(raw)), std::string(raw));
    }
    EXPECT_EQ(testing::unquote("\"a\"b\""), std::nullopt);
    EXPECT_EQ(testing::unquote("\"\\q\""), std::nullopt);
}

}  // namespace
}  // namespace loadgen
