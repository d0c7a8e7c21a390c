// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace loadgen {

// An ASCII letter in lower case; every other byte as it is. Unlike
// std::tolower it ignores the locale, which the program never sets.
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace loadgen
