// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/net_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace loadgen {
namespace {

TEST(NetError, FailureTextsHaveOneShape) {
    struct Case {
        // Built while the table is initialised, so the loop only has to compare.
        std::string text;
        const char* expected;
    };
    const Case cases[] = {
        {netErrorText("listen", ":5001", callFailure("bind", EADDRINUSE)),
         "listen tcp :5001: bind: address already in use"},
        {netErrorText("listen", ":80", callFailure("bind", EACCES)), "listen tcp :80: bind: permission denied"},
        {netErrorText("dial", "127.0.0.1:5001", callFailure("connect", ECONNREFUSED)),
         "dial tcp 127.0.0.1:5001: connect: connection refused"},
        {netErrorText("dial", "", addressFailure("127.0.0.1", "missing port in address")),
         "dial tcp: address 127.0.0.1: missing port in address"},
        {netErrorText("write", "127.0.0.1:40000->127.0.0.1:5001", callFailure("write", EPIPE)),
         "write tcp 127.0.0.1:40000->127.0.0.1:5001: write: broken pipe"},
        {netErrorText("write", "[::1]:1->[::1]:2", callFailure("write", ECONNRESET)),
         "write tcp [::1]:1->[::1]:2: write: connection reset by peer"},
        {netErrorText("accept", "[::]:5001", callFailure("accept", EMFILE)),
         "accept tcp [::]:5001: accept: too many open files"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace loadgen
