// SPDX-License-Identifier: Apache-2.0
#include "base/system_error.h"

#include <cstring>

#include "base/ascii.h"

namespace loadgen {

std::string systemErrorText(int errorNumber) {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling buffer.
    return lowerFirst(strerror_r(errorNumber, buffer, sizeof buffer));
}

std::string callFailure(std::string_view call, int errorNumber) {
    return std::string(call) + ": " + systemErrorText(errorNumber);
}

Failure failedCall(std::string_view call, int errorNumber) { return {callFailure(call, errorNumber), errorNumber}; }

Failure systemFailure(int errorNumber) { return {systemErrorText(errorNumber), errorNumber}; }

std::string lowerFirst(std::string text) {
    if (!text.empty()) text[0] = lowerAscii(text[0]);
    return text;
}

}  // namespace loadgen
