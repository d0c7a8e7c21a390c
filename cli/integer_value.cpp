// SPDX-License-Identifier: Apache-2.0
#include "cli/integer_value.h"

#include <cstddef>

#include "base/ascii.h"

namespace loadgen {

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

struct Digits {
    std::string_view text;  // digits and separators after any prefix
    int base = 10;
    bool prefixed = false;  // a two-letter prefix stands before text
};

Digits splitBase(std::string_view body) {
    if (body.size() >= 3 && body[0] == '0') {
        switch (lowerAscii(body[1])) {
            case 'x': return {body.substr(2), 16, true};
            case 'b': return {body.substr(2), 2, true};
            case 'o': return {body.substr(2), 8, true};
            default: break;
        }
    }
    if (!body.empty() && body[0] == '0') return {body, 8, false};
    return {body, 10, false};
}

// An underscore needs a digit (or a prefix) before it and a digit after it.
bool underscoresWellPlaced(const Digits& digits) {
    std::string_view s = digits.text;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '_') continue;
        bool digitBefore = i > 0 ? s[i - 1] != '_' : digits.prefixed;
        bool digitAfter = i + 1 < s.size() && s[i + 1] != '_';
        if (!digitBefore || !digitAfter) return false;
    }
    return true;
}

Failure syntaxFailure() { return {std::string(integerSyntaxError)}; }

}  // namespace

Result<int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return syntaxFailure();

    Digits digits = splitBase(body);
    if (!underscoresWellPlaced(digits)) return syntaxFailure();

    // The magnitude may reach 2^63 for the most negative value.
    constexpr uint64_t limit = uint64_t{1} << 63;
    uint64_t magnitude = 0;
    bool tooLarge = false;
    size_t digitCount = 0;
    for (char c : digits.text) {
        if (c == '_') continue;
        int d = digitValue(c);
        if (d >= digits.base) return syntaxFailure();
        ++digitCount;
        if (tooLarge) continue;
        if (magnitude > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(digits.base)) {
            tooLarge = true;
            continue;
        }
        magnitude = magnitude * static_cast<uint64_t>(digits.base) + static_cast<uint64_t>(d);
    }
    if (digitCount == 0) return syntaxFailure();
    if (tooLarge || magnitude > limit || (!negative && magnitude == limit)) {
        return Failure{std::string(integerRangeError)};
    }
    if (negative) {
        return magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    return static_cast<int64_t>(magnitude);
}

}  // namespace loadgen
