// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace loadgen {

// The lines a run prints, each written here once: they are the program's
// interface, which operators' scripts and log filters read. The man pages
// describe them and the tests keep their own copy
// (tests/support/expected_output.h), so that a changed line fails a test.
// A failure line is a label here, a blank and the failing call's text
// (bandwidth/net_error.h, base/system_error.h). The command line's own
// texts, the help and the option errors, stand in cli/options.cpp, which
// the fuzzer links without the rest of the program.

constexpr std::string_view cpuStartedLine = "CPU 压力已启动\n";

inline std::string memoryAllocatedLine(int64_t mb) { return "内存已分配 " + std::to_string(mb) + " MB\n"; }

// The address the server listens on, as listenAddressText gives it.
inline std::string serverStartedLine(std::string_view address) {
    return "带宽测试服务端已启动: " + std::string(address) + "\n";
}

// The -addr value, its control characters escaped.
inline std::string clientConnectedLine(std::string_view addr) {
    return "带宽测试客户端已连接 " + std::string(addr) + "\n";
}

// Formats with one figure: the rate in MB/s and the run's wall time in
// seconds, for figureLine.
constexpr const char* rateFormat = "带宽测试完成，总发送 %.2f MB/s\n";
constexpr const char* summaryFormat = "\n测试结束，总运行时间：%.1f 秒\n";

// One of the formats above with its figure. Any double fits the buffer:
// "%.2f" of the largest is 309 digits and the point.
inline std::string figureLine(const char* format, double figure) {
    char text[512];
    std::snprintf(text, sizeof text, format, figure);
    return text;
}

// Rewritten in place each second: a carriage return, no newline.
inline std::string progressLine(int64_t seconds) { return "\r已压测时间：" + std::to_string(seconds) + " 秒"; }

constexpr std::string_view cpuErrorLabel = "CPU error:";
constexpr std::string_view memoryErrorLabel = "Memory error:";
constexpr std::string_view dialErrorLabel = "Dial error:";
constexpr std::string_view writeErrorLabel = "Write error:";
constexpr std::string_view listenErrorLabel = "Listen error:";
constexpr std::string_view acceptErrorLabel = "Accept error:";
// The progress reporter's: it has no line of its own but this refusal.
constexpr std::string_view progressErrorLabel = "Progress error:";

// Printed when a task or the coordinator runs out of memory: fixed, so that
// printing it needs no memory.
constexpr std::string_view outOfMemoryLine = "Memory error: out of memory: cannot allocate memory\n";

}  // namespace loadgen
