// SPDX-License-Identifier: Apache-2.0
#include "base/quote.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace loadgen {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

constexpr CodePointRange printableRanges[] = {
#include "base/printable_ranges.inc"
};

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(hexDigits[(value >> shift) & 0xF]);
    }
}

bool appendShortEscape(std::string& out, char32_t c) {
    const char* escape = nullptr;
    switch (c) {
        case '\a': escape = "\\a"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        case '\v': escape = "\\v"; break;
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        default: return false;
    }
    out.append(escape);
    return true;
}

void appendEscapedCodePoint(std::string& out, char32_t c) {
    if (appendShortEscape(out, c)) return;
    if (c < 0x20 || c == 0x7F) {
        out.append("\\x");
        appendHex(out, c, 2);
    } else if (c < 0x10000) {
        out.append("\\u");
        appendHex(out, c, 4);
    } else {
        out.append("\\U");
        appendHex(out, c, 8);
    }
}

}  // namespace

bool isPrintable(char32_t c) {
    if (c == ' ') return true;
    const auto* after =
        std::upper_bound(std::begin(printableRanges), std::end(printableRanges), c,
                         [](char32_t value, const CodePointRange& range) { return value < range.first; });
    if (after == std::begin(printableRanges)) return false;
    return c <= std::prev(after)->last;
}

size_t decodeUtf8(std::string_view text, char32_t& codePoint) {
    if (text.empty()) return 0;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    size_t length;
    char32_t value;
    char32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    codePoint = value;
    return length;
}

namespace {

// Appends `text` with everything but printable characters escaped; with
// `quoted`, double quotes and backslashes too.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
    while (!text.empty()) {
        char32_t c;
        size_t length = decodeUtf8(text, c);
        if (length == 0) {
            out.append("\\x");
            appendHex(out, static_cast<unsigned char>(text[0]), 2);
            text.remove_prefix(1);
            continue;
        }
        bool plain = isPrintable(c) && (!quoted || (c != '"' && c != '\\'));
        if (plain) {
            out.append(text.substr(0, length));
        } else {
            appendEscapedCodePoint(out, c);
        }
        text.remove_prefix(length);
    }
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    appendEscaped(out, text, true);
    out.push_back('"');
    return out;
}

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text, false);
    return out;
}

}  // namespace loadgen
