// SPDX-License-Identifier: Apache-2.0
#include "base/text.h"

#include <cstddef>

namespace loadgen {

// Splits text into views that copy nothing, so the caller's characters must outlive them.
std::vector<std::string_view> splitBy(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t at = text.find(separator);
        // At npos, substr takes the whole rest, so "a," split by a comma gives "a" and "", and
        // empty text gives one empty part.
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> all = splitBy(text, '\n');
    std::erase_if(all, [](std::string_view line) { return line.empty(); });
    return all;
}

}  // namespace loadgen
