#pragma once

#include <regex>

namespace loadgen::testing {

// A client run on loopback whose server went away: the connected line,
// maybe some progress, exactly one write failure, no rate, the summary.
inline const std::regex clientWriteFailureRun(
    "带宽测试客户端已连接 127\\.0\\.0\\.1:[0-9]+\n(\r已压测时间：[0-9]+ 秒)*"
    "Write error: write tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: write: "
    "(broken pipe|connection reset by peer)\n\n测试结束，总运行时间：[0-9.]+ 秒\n");

}  // namespace loadgen::testing
