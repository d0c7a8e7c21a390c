// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace loadgen {

// The system's text for an error number, starting in lower case
// ("connection refused"), as failure lines show it.
std::string systemErrorText(int errorNumber);

// `text` with its first letter in lower case, as failure lines show
// the system's messages.
std::string lowerFirst(std::string text);

}  // namespace loadgen
