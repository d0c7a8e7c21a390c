// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/net_error.h"

#include "base/quote.h"

namespace loadgen {

std::string netErrorText(std::string_view op, std::string_view address, std::string_view cause) {
    std::string text(op);
    text.append(" tcp");
    if (!address.empty()) text.append(" ").append(address);
    text.append(": ").append(cause);
    return text;
}

std::string addressFailure(std::string_view text, std::string_view why) {
    return "address " + escapeControls(text) + ": " + std::string(why);
}

}  // namespace loadgen
