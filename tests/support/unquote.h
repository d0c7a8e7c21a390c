// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace loadgen::testing {

// The inverse of quote(): the original bytes, or nothing when `quoted` is
// not a well-formed quoted text.
std::optional<std::string> unquote(std::string_view quoted);

}  // namespace loadgen::testing
