#pragma once

#include <string>

namespace loadgen {

// The system's text for an error number, starting in lower case
// ("connection refused"), as failure lines show it.
std::string systemErrorText(int errorNumber);

}  // namespace loadgen
