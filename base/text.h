// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>
#include <vector>

namespace loadgen {

// The parts of `text` between each `separator`, empty ones kept.
std::vector<std::string_view> splitBy(std::string_view text, char separator);

// The lines of `text` that are not empty.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace loadgen
