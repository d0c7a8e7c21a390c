// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string_view>

namespace loadgen {

enum class IntegerError { none, syntax, range };

struct IntegerValue {
    int64_t value = 0;
    IntegerError error = IntegerError::none;
};

// Reads a signed 64-bit integer: optional sign, then decimal digits, or a
// 0x/0b/0o prefix (either case), or a leading 0 for octal. Underscores may
// separate digits (or follow a prefix). Text that cannot be read is a syntax
// error even when it is also too long; only readable text can be out of range.
IntegerValue parseInteger(std::string_view text);

}  // namespace loadgen
