// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>

#include "support/child_process.h"

namespace loadgen::testing {

// The run's lines, as texts and patterns: none holds a character that
// a pattern treats specially, except where a pattern is asked for.
inline const std::string cpuStarted = "CPU 压力已启动\n";
// `mb`: a figure or a pattern of one.
inline std::string memoryAllocated(const std::string& mb) { return "内存已分配 " + mb + " MB\n"; }
// The started line up to the port it names, and the whole line for `port`
// (a number or a pattern of one). A pattern of a server's whole output
// lets progress come before it: the line waits for every receive loop to
// listen, which under a sanitizer on a busy host takes over a second.
inline const std::string serverStarted = "带宽测试服务端已启动: :";
inline std::string serverStartedOn(const std::string& port) { return serverStarted + port + "\n"; }
// Followed by the -addr value and a newline.
inline const std::string clientConnected = "带宽测试客户端已连接 ";
// The server's line for a failure that concerns one peer, on the wildcard
// address it listens on.
inline std::string acceptFailure(const std::string& port, const std::string& cause) {
    return "Accept error: accept tcp [::]:" + port + ": " + cause + "\n";
}
// The client's rate line up to its figure, and its pattern, the figure
// the first group.
inline const std::string rateStarted = "带宽测试完成，总发送 ";
inline const std::string rateLine = rateStarted + "([0-9]+\\.[0-9]{2}) MB/s\n";
// The start of the summary and of a progress report.
inline const std::string summaryStarted = "\n测试结束，总运行时间：";
inline const std::string progressStarted = "\r已压测时间：";

// One progress report, as the program prints it: behind a carriage return
// and without a newline. It holds no character that a pattern treats
// specially, so it serves as text and as a pattern alike.
inline std::string progress(int seconds) { return progressStarted + std::to_string(seconds) + " 秒"; }

// Patterns of progress: a report of any second, any number of them, one
// that may be missing.
inline const std::string progressReport = progressStarted + "[0-9]+ 秒";
inline const std::string anyProgress = "(" + progressReport + ")*";
inline std::string optional(const std::string& pattern) { return "(" + pattern + ")?"; }

// What a one-second client run to `addr` (a pattern) prints before its
// summary: the connected line, maybe one report, the rate.
inline std::string oneSecondClientRun(const std::string& addr) {
    std::string pattern = clientConnected;
    return pattern.append(addr).append("\n").append(optional(progress(1))).append(rateLine);
}

// The help listing, byte for byte, headed by "Usage of <programName>:".
inline std::string usageListing(const std::string& programName) {
    return "Usage of " + programName + ":\n" +
           "  -addr string\n    \t带宽 client 模式下的目标地址 (default \"127.0.0.1:5001\")\n"
           "  -cpu int\n    \t占用 CPU 核数 (0 表示不测试 CPU)\n"
           "  -dur int\n    \t测试持续时间(秒) (default 30)\n"
           "  -mem int\n    \t占用内存大小(MB) (0 表示不测试内存)\n"
           "  -mode string\n    \t带宽模式: server / client\n"
           "  -port int\n    \t带宽 server 监听端口 (default 5001)\n";
}

// The pattern of the line for a stream whose server went away, from the
// client's address to the server's, each a pattern.
inline std::string writeFailure(const std::string& local, const std::string& server) {
    return "Write error: write tcp " + local + "->" + server + ": write: (broken pipe|connection reset by peer)\n";
}

// What a client run on loopback whose server went away prints before its
// summary: the connected line, maybe some progress, exactly one write
// failure and no rate.
inline const std::string clientWriteFailure = clientConnected + "127\\.0\\.0\\.1:[0-9]+\n" + anyProgress +
                                              writeFailure("127\\.0\\.0\\.1:[0-9]+", "127\\.0\\.0\\.1:[0-9]+");

// What `-mem 512 -cpu 1` prints before its summary under a 256 MiB limit:
// both lines, then the refusal with the group's headroom, which the
// program's own pages and its reserve bring below 256.
inline const std::string refusedUnderA256MiBLimit =
    "CPU 压力已启动\n内存已分配 512 MB\n"
    "Memory error: allocate 512 MB: cannot allocate memory \\((2[0-5][0-9]|1[0-9][0-9]) MB available\\)\n";

// Waits for a server's started line and returns the port it names: a server
// run with -port 0 listens where the system chose, so no two tests meet on
// a port that one of them only guessed was free. -1 when no such line came.
inline int startedServerPort(Child& server, std::chrono::milliseconds timeout = 10s) {
    if (!server.waitForOutput(serverStarted, timeout)) return -1;
    // One write of fewer than PIPE_BUF bytes: the line arrives whole.
    size_t at = server.out.find(serverStarted) + serverStarted.size();
    size_t end = server.out.find('\n', at);
    if (end == std::string::npos || end == at) return -1;
    return std::stoi(server.out.substr(at, end - at));
}

}  // namespace loadgen::testing
