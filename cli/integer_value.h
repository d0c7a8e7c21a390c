// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace loadgen {

// The two failures of an integer value, as the option error names them.
constexpr std::string_view integerSyntaxError = "parse error";
constexpr std::string_view integerRangeError = "value out of range";

// Reads a signed 64-bit integer: optional sign, then decimal digits, or a
// 0x/0b/0o prefix (either case), or a leading 0 for octal. Underscores may
// separate digits (or follow a prefix). Text that cannot be read is a syntax
// error even when it is also too long; only readable text can be out of range.
Result<int64_t> parseInteger(std::string_view text);

}  // namespace loadgen
