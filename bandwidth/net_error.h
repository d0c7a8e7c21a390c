// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "base/system_error.h"  // callFailure, the cause of most of these texts

namespace loadgen {

// "op tcp[ address]: cause", the text of every socket failure line.
std::string netErrorText(std::string_view op, std::string_view address, std::string_view cause);

// "address <text>: <why>", the cause for address text that cannot be used.
std::string addressFailure(std::string_view text, std::string_view why);

}  // namespace loadgen
