// SPDX-License-Identifier: Apache-2.0
#include "support/unquote.h"

#include <cstddef>
#include <cstdint>

namespace loadgen::testing {

namespace {

// Turns a quoted, escaped text back into its bytes, in one pass from front to back. unquote strips
// the outer quotes and consumes the rest through a shrinking view; readHex takes the digits of
// numeric escapes from that same view, and appendUtf8 encodes code points. Any malformed piece
// ends the pass with nothing, so no partial result gets out.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // quote() writes lower case only
}

// Takes exactly `digits` characters off the front of the caller's view, and none on failure. Eight
// digits just fill the 32-bit value, so more would overflow.
std::optional<std::uint32_t> readHex(std::string_view& text, std::size_t digits) {
    if (text.size() < digits) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        int d = hexValue(text[i]);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    text.remove_prefix(digits);
    return value;
}

// Picks the shortest UTF-8 form by range: 0x79D2 takes three bytes, E7 A7 92. The caller must keep
// `c` at or below 0x10FFFF.
void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::optional<std::string> unquote(std::string_view quoted) {
    // The size test comes first because a lone quote is both front and back, and size minus 2
    // would wrap around.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    std::string_view text = quoted.substr(1, quoted.size() - 2);
    std::string out;
    while (!text.empty()) {
        char c = text.front();
        text.remove_prefix(1);
        if (c == '"') return std::nullopt;  // an unescaped quote inside
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // A backslash with nothing after it means the closing quote was itself escaped.
        if (text.empty()) return std::nullopt;
        char kind = text.front();
        text.remove_prefix(1);
        std::optional<std::uint32_t> value;
        // Each `continue` here goes on with the enclosing while loop.
        switch (kind) {
            case 'a': out.push_back('\a'); continue;
            case 'b': out.push_back('\b'); continue;
            case 'f': out.push_back('\f'); continue;
            case 'n': out.push_back('\n'); continue;
            case 'r': out.push_back('\r'); continue;
            case 't': out.push_back('\t'); continue;
            case 'v': out.push_back('\v'); continue;
            case '\\': out.push_back('\\'); continue;
            case '"': out.push_back('"'); continue;
            case 'x':
                if (!(value = readHex(text, 2))) return std::nullopt;
                out.push_back(static_cast<char>(*value));
                continue;
            case 'u':
            case 'U':
                if (!(value = readHex(text, kind == 'u' ? 4 : 8)) || *value > 0x10FFFF) return std::nullopt;
                appendUtf8(out, *value);
                continue;
            default: return std::nullopt;
        }
    }
    return out;
}

}  // namespace loadgen::testing
