// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace loadgen {

// The bandwidth test a run takes part in. -mode takes any text: only
// "server" and "client" (exactly so) start one, and any other runs none.
enum class BandwidthMode { none, server, client };

struct Options {
    int64_t dur = 30;
    int64_t cpu = 0;
    int64_t mem = 0;
    BandwidthMode mode = BandwidthMode::none;
    std::string addr = "127.0.0.1:5001";
    int64_t port = 5001;
};

enum class ParseOutcome { run, help, error };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::run;
    Options options;
    std::string message;  // the error line, without its newline
};

// Parses the arguments that follow the program name. Pure: it neither
// prints nor exits, so every byte string can be fed to it.
ParseResult parseOptions(std::span<const std::string_view> arguments);

// The help listing, headed by "Usage of <programName>:".
std::string usageText(std::string_view programName);

}  // namespace loadgen
