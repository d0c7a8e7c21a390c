// The option parser as an operator meets it: exact listing, messages and
// exit statuses from the built program.

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace loadgen::testing {
namespace {

const std::string listingBody =
    "  -addr string\n    \t带宽 client 模式下的目标地址 (default \"127.0.0.1:5001\")\n"
    "  -cpu int\n    \t占用 CPU 核数 (0 表示不测试 CPU)\n"
    "  -dur int\n    \t测试持续时间(秒) (default 30)\n"
    "  -mem int\n    \t占用内存大小(MB) (0 表示不测试内存)\n"
    "  -mode string\n    \t带宽模式: server / client\n"
    "  -port int\n    \t带宽 server 监听端口 (default 5001)\n";

TEST(OptionsEndToEnd, HelpPrintsTheListingAloneWithArgumentZeroAsGiven) {
    for (const char* request : {"-h", "--help", "-help=yes"}) {
        SpawnOptions options;
        options.argv0 = "/some where/负载 gen";
        ChildResult result = runProgram({request, "-x"}, options);
        EXPECT_EQ(result.exitCode, 0) << request;
        EXPECT_EQ(result.out, "") << request;
        EXPECT_EQ(result.err, "Usage of /some where/负载 gen:\n" + listingBody) << request;
    }
}

TEST(OptionsEndToEnd, ErrorsPrintTheMessageThenTheListingAndExitTwo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"-x", "-h"}, "flag provided but not defined: -x"},
        {{"-dur"}, "flag needs an argument: -dur"},
        {{"-dur", "10s"}, "invalid value \"10s\" for flag -dur: parse error"},
        {{"-port", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
        {{"---dur"}, "bad flag syntax: ---dur"},
        {{"-cpu", "\x1b[31m\xff"}, "invalid value \"\\x1b[31m\\xff\" for flag -cpu: parse error"},
    };
    for (const Case& c : cases) {
        SpawnOptions options;
        options.argv0 = "loadgen";
        ChildResult result = runProgram(c.arguments, options);
        EXPECT_EQ(result.exitCode, 2) << c.message;
        EXPECT_EQ(result.out, "") << c.message;
        EXPECT_EQ(result.err, c.message + "\nUsage of loadgen:\n" + listingBody);
    }
}

}  // namespace
}  // namespace loadgen::testing
