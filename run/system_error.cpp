// SPDX-License-Identifier: Apache-2.0
#include "run/system_error.h"

#include <cstring>

namespace loadgen {

std::string systemErrorText(int errorNumber) {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling buffer.
    return lowerFirst(strerror_r(errorNumber, buffer, sizeof buffer));
}

std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
    return text;
}

}  // namespace loadgen
