#pragma once

#include <string>

namespace loadgen::testing {

// What a client run on loopback whose server went away prints before its
// summary: the connected line, maybe some progress, exactly one write
// failure and no rate.
inline const std::string clientWriteFailure =
    "带宽测试客户端已连接 127\\.0\\.0\\.1:[0-9]+\n(\r已压测时间：[0-9]+ 秒)*"
    "Write error: write tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: write: "
    "(broken pipe|connection reset by peer)\n";

}  // namespace loadgen::testing
