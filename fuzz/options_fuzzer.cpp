// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary argument vectors to the option parser and arbitrary bytes
// to the value quoting, and checks what must hold for every input: the
// parse ends in values, a help request or exactly one of the five error
// forms, and the quoted form of any bytes is clean UTF-8 that unquotes back.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "cli/integer_value.h"
#include "cli/options.h"
#include "support/unquote.h"

using namespace loadgen;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void checkQuote(std::string_view raw) {
    std::string quoted = quote(raw);
    std::string_view rest = quoted;
    while (!rest.empty()) {
        char32_t c;
        size_t length = decodeUtf8(rest, c);
        require(length > 0);                // valid UTF-8 throughout
        require(!(c < 0x20 || c == 0x7F));  // no raw control bytes
        rest.remove_prefix(length);
    }
    require(testing::unquote(quoted) == std::string(raw));
}

bool isHelpRequest(std::string_view argument) {
    for (std::string_view name : {"-h", "--h", "-help", "--help"}) {
        if (argument == name || startsWith(argument, std::string(name) + "=")) return true;
    }
    return false;
}

// The invalid-value form: its quoted value must be one of the arguments.
bool isInvalidValue(std::string_view message, const std::vector<std::string_view>& arguments) {
    if (!startsWith(message, "invalid value \"")) return false;
    size_t forFlag = message.rfind("\" for flag -");
    if (forFlag == std::string_view::npos) return false;
    std::string_view tail = message.substr(forFlag + 1);
    bool knownEnding = tail.ends_with(": parse error") || tail.ends_with(": value out of range");
    auto value = testing::unquote(message.substr(14, forFlag + 1 - 14));
    if (!knownEnding || !value) return false;
    for (std::string_view argument : arguments) {
        if (argument.ends_with(*value)) return true;
    }
    return false;
}

void checkParse(const std::vector<std::string_view>& arguments) {
    ParseResult result = parseOptions(arguments);
    switch (result.outcome) {
        case ParseOutcome::run: require(result.message.empty()); break;
        case ParseOutcome::help: {
            bool found = false;
            for (std::string_view argument : arguments) found = found || isHelpRequest(argument);
            require(found);
            break;
        }
        case ParseOutcome::error: {
            std::string_view m = result.message;
            int forms = startsWith(m, "flag provided but not defined: -") + startsWith(m, "bad flag syntax: ") +
                        startsWith(m, "flag needs an argument: -") + isInvalidValue(m, arguments);
            require(forms == 1);
            require(m.find('\n') == std::string_view::npos || startsWith(m, "bad flag syntax: ") ||
                    startsWith(m, "flag provided but not defined: -"));
            break;
        }
    }
}

// Plain decimal text must agree with the standard library's reading.
void checkInteger(std::string_view text) {
    Result<int64_t> parsed = parseInteger(text);
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
    if (digits.empty() || digits[0] == '0' || digits.find_first_not_of("0123456789") != std::string_view::npos) return;
    int64_t expected = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), expected);
    if (error == std::errc::result_out_of_range) {
        require(!parsed.ok() && parsed.error() == integerRangeError);
    } else {
        require(parsed.ok() && parsed.value() == expected && end == text.data() + text.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    checkQuote(input);
    std::vector<std::string_view> arguments;
    size_t start = 0;
    while (start <= input.size() && arguments.size() < 64) {
        size_t end = input.find('\0', start);
        if (end == std::string_view::npos) end = input.size();
        arguments.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    for (std::string_view argument : arguments) {
        checkInteger(argument);
        size_t equals = argument.find('=');
        if (equals != std::string_view::npos) checkInteger(argument.substr(equals + 1));
    }
    checkParse(arguments);
    return 0;
}
