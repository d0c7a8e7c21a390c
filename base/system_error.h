// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace loadgen {

// The system's text for an error number, starting in lower case
// ("connection refused"), as failure lines show it.
std::string systemErrorText(int errorNumber);

// "call: system text", the cause of a failed system call, as every
// failure line shows it.
std::string callFailure(std::string_view call, int errorNumber);

// The same as a Failure, with the number.
Failure failedCall(std::string_view call, int errorNumber);

// The system's text for an error number as a Failure, with the number.
Failure systemFailure(int errorNumber);

// `text` with its first letter in lower case, as failure lines show
// the system's messages.
std::string lowerFirst(std::string text);

}  // namespace loadgen
