// SPDX-License-Identifier: Apache-2.0
#include "cli/options.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/quote.h"
#include "cli/integer_value.h"

namespace loadgen {

namespace {

struct OptionEntry {
    std::string_view name;
    std::string_view help;
    int64_t Options::*integer = nullptr;     // set for integer options
    std::string Options::*text = nullptr;    // set for text options
    BandwidthMode Options::*mode = nullptr;  // set for -mode, a text named once here
};

// In the order of registration; the listing sorts by name.
constexpr std::array<OptionEntry, 6> optionTable{{
    {"dur", "测试持续时间(秒)", &Options::dur},
    {"cpu", "占用 CPU 核数 (0 表示不测试 CPU)", &Options::cpu},
    {"mem", "占用内存大小(MB) (0 表示不测试内存)", &Options::mem},
    {"mode", "带宽模式: server / client", nullptr, nullptr, &Options::mode},
    {"addr", "带宽 client 模式下的目标地址", nullptr, &Options::addr},
    {"port", "带宽 server 监听端口", &Options::port},
}};

// An option's kind is the one member pointer its row sets: a row with none
// would be read through a null one.
constexpr bool hasOneKind(const OptionEntry& entry) {
    return (entry.integer != nullptr) + (entry.text != nullptr) + (entry.mode != nullptr) == 1;
}
static_assert(std::all_of(optionTable.begin(), optionTable.end(), hasOneKind), "each option has exactly one kind");

const OptionEntry* findOption(std::string_view name) {
    for (const OptionEntry& entry : optionTable) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

BandwidthMode bandwidthModeOf(std::string_view text) {
    if (text == "server") return BandwidthMode::server;
    if (text == "client") return BandwidthMode::client;
    return BandwidthMode::none;
}

ParseResult failure(std::string message) {
    ParseResult result;
    result.outcome = ParseOutcome::error;
    result.message = std::move(message);
    return result;
}

std::string invalidValue(std::string_view value, std::string_view name, std::string_view why) {
    std::string message = "invalid value " + quote(value) + " for flag -";
    message.append(name).append(": ").append(why);
    return message;
}

std::string defaultSuffix(const OptionEntry& entry) {
    const Options defaults;
    if (entry.integer) {
        int64_t value = defaults.*entry.integer;
        return value == 0 ? "" : " (default " + std::to_string(value) + ")";
    }
    if (entry.mode) return "";  // none, which -mode cannot name
    const std::string& value = defaults.*entry.text;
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
        if (name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + escapeControls(argument));

        bool hasValue = false;
        std::string_view value;
        if (size_t equals = name.find('=', 1); equals != std::string_view::npos) {
            hasValue = true;
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }

        const OptionEntry* entry = findOption(name);
        if (!entry) {
            if (name == "h" || name == "help") {
                result.outcome = ParseOutcome::help;
                return result;
            }
            return failure("flag provided but not defined: -" + escapeControls(name));
        }
        if (!hasValue) {
            if (i + 1 == arguments.size()) return failure("flag needs an argument: -" + std::string(name));
            value = arguments[++i];
        }
        if (entry->text) {
            result.options.*entry->text = std::string(value);
            continue;
        }
        if (entry->mode) {
            result.options.*entry->mode = bandwidthModeOf(value);
            continue;
        }
        Result<int64_t> number = parseInteger(value);
        if (!number.ok()) return failure(invalidValue(value, name, number.error()));
        result.options.*entry->integer = number.value();
    }
    return result;
}

std::string usageText(std::string_view programName) {
    std::array<const OptionEntry*, optionTable.size()> sorted;
    for (size_t i = 0; i < optionTable.size(); ++i) sorted[i] = &optionTable[i];
    std::sort(sorted.begin(), sorted.end(),
              [](const OptionEntry* a, const OptionEntry* b) { return a->name < b->name; });

    std::string text = "Usage of ";
    text.append(escapeControls(programName)).append(":\n");
    for (const OptionEntry* entry : sorted) {
        text.append("  -").append(entry->name).append(entry->integer ? " int" : " string");
        text.append("\n    \t").append(entry->help).append(defaultSuffix(*entry)).append("\n");
    }
    return text;
}

}  // namespace loadgen
