#include "run/options.h"

#include <algorithm>
#include <array>

#include "run/integer_value.h"
#include "run/quote.h"

namespace loadgen {

namespace {

struct OptionSpec {
    std::string_view name;
    std::string_view help;
    int64_t Options::*integer = nullptr;  // set for integer options
    std::string Options::*text = nullptr;  // set for text options
};

// In the order of registration; the listing sorts by name.
constexpr std::array<OptionSpec, 6> optionTable{{
    {"dur", "测试持续时间(秒)", &Options::dur, nullptr},
    {"cpu", "占用 CPU 核数 (0 表示不测试 CPU)", &Options::cpu, nullptr},
    {"mem", "占用内存大小(MB) (0 表示不测试内存)", &Options::mem, nullptr},
    {"mode", "带宽模式: server / client", nullptr, &Options::mode},
    {"addr", "带宽 client 模式下的目标地址", nullptr, &Options::addr},
    {"port", "带宽 server 监听端口", &Options::port, nullptr},
}};

const OptionSpec* findOption(std::string_view name) {
    for (const OptionSpec& spec : optionTable) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

ParseResult failure(std::string message) {
    ParseResult result;
    result.outcome = ParseOutcome::error;
    result.message = std::move(message);
    return result;
}

std::string invalidValue(std::string_view value, std::string_view name, IntegerError error) {
    std::string message = "invalid value " + quote(value) + " for flag -";
    message.append(name).append(": ");
    message.append(error == IntegerError::range ? "value out of range" : "parse error");
    return message;
}

std::string defaultSuffix(const OptionSpec& spec) {
    const Options defaults;
    if (spec.integer) {
        int64_t value = defaults.*spec.integer;
        return value == 0 ? "" : " (default " + std::to_string(value) + ")";
    }
    const std::string& value = defaults.*spec.text;
    return value.empty() ? "" : " (default " + quote(value) + ")";
}

}  // namespace

ParseResult parseOptions(std::span<const std::string_view> arguments) {
    ParseResult result;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        if (argument.size() < 2 || argument[0] != '-') break;
        size_t dashes = argument[1] == '-' ? 2 : 1;
        if (dashes == 2 && argument.size() == 2) break;  // "--" ends the options

        std::string_view name = argument.substr(dashes);
        if (name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + std::string(argument));

        bool hasValue = false;
        std::string_view value;
        if (size_t equals = name.find('=', 1); equals != std::string_view::npos) {
            hasValue = true;
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }

        const OptionSpec* spec = findOption(name);
        if (!spec) {
            if (name == "h" || name == "help") {
                result.outcome = ParseOutcome::help;
                return result;
            }
            return failure("flag provided but not defined: -" + std::string(name));
        }
        if (!hasValue) {
            if (i + 1 == arguments.size()) return failure("flag needs an argument: -" + std::string(name));
            value = arguments[++i];
        }
        if (spec->text) {
            result.options.*spec->text = std::string(value);
            continue;
        }
        IntegerValue number = parseInteger(value);
        if (number.error != IntegerError::none) return failure(invalidValue(value, name, number.error));
        result.options.*spec->integer = number.value;
    }
    return result;
}

std::string usageText(std::string_view programName) {
    std::array<const OptionSpec*, optionTable.size()> sorted;
    for (size_t i = 0; i < optionTable.size(); ++i) sorted[i] = &optionTable[i];
    std::sort(sorted.begin(), sorted.end(),
              [](const OptionSpec* a, const OptionSpec* b) { return a->name < b->name; });

    std::string text = "Usage of ";
    text.append(programName).append(":\n");
    for (const OptionSpec* spec : sorted) {
        text.append("  -").append(spec->name).append(spec->integer ? " int" : " string");
        text.append("\n    \t").append(spec->help).append(defaultSuffix(*spec)).append("\n");
    }
    return text;
}

}  // namespace loadgen
