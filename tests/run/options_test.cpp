#include "run/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace loadgen {
namespace {

ParseResult parse(std::vector<std::string_view> arguments) { return parseOptions(arguments); }

struct Accepted {
    std::vector<std::string_view> arguments;
    Options expected;
};

Options with(int64_t dur, int64_t cpu, int64_t mem, std::string mode = "",
             std::string addr = "127.0.0.1:5001", int64_t port = 5001) {
    return Options{dur, cpu, mem, std::move(mode), std::move(addr), port};
}

TEST(Options, AcceptedArgumentsSetTheirValues) {
    const Accepted cases[] = {
        {{}, with(30, 0, 0)},
        {{"-cpu=4", "--mem", "512", "-mode", "server"}, with(30, 4, 512, "server")},
        {{"-mode", "server", "-cpu", "4", "extra", "-mem", "512"}, with(30, 4, 0, "server")},
        {{"-dur", "0x1E"}, with(30, 0, 0)},
        {{"-dur", "1_000"}, with(1000, 0, 0)},
        {{"-dur", "017"}, with(15, 0, 0)},
        {{"-dur", "-0x10"}, with(-16, 0, 0)},
        {{"-dur", "-5"}, with(-5, 0, 0)},
        {{"--dur=7"}, with(7, 0, 0)},
        {{"-dur=1", "-dur=2", "--dur", "3"}, with(3, 0, 0)},
        {{"-mode", ""}, with(30, 0, 0)},
        {{"-mode="}, with(30, 0, 0)},
        {{"-mode", "-h"}, with(30, 0, 0, "-h")},
        {{"-mode=a=b"}, with(30, 0, 0, "a=b")},
        {{"-addr", "--"}, with(30, 0, 0, "", "--")},
        {{"-addr", "[::1]:80", "-port", "0"}, with(30, 0, 0, "", "[::1]:80", 0)},
        {{"-cpu", "2", "", "-mem", "5"}, with(30, 2, 0)},
        {{"-cpu", "2", "-", "-mem", "5"}, with(30, 2, 0)},
        {{"-cpu", "2", "--", "-mem", "5"}, with(30, 2, 0)},
        {{"plain", "-x"}, with(30, 0, 0)},
        {{"-port", "9223372036854775807"}, with(30, 0, 0, "", "127.0.0.1:5001", INT64_MAX)},
        {{"-mem", "-9223372036854775808"}, with(30, 0, INT64_MIN)},
    };
    for (const Accepted& c : cases) {
        std::string shown;
        for (std::string_view a : c.arguments) shown.append("[").append(a).append("]");
        ParseResult result = parse(c.arguments);
        ASSERT_EQ(result.outcome, ParseOutcome::run) << shown << ": " << result.message;
        EXPECT_EQ(result.options.dur, c.expected.dur) << shown;
        EXPECT_EQ(result.options.cpu, c.expected.cpu) << shown;
        EXPECT_EQ(result.options.mem, c.expected.mem) << shown;
        EXPECT_EQ(result.options.mode, c.expected.mode) << shown;
        EXPECT_EQ(result.options.addr, c.expected.addr) << shown;
        EXPECT_EQ(result.options.port, c.expected.port) << shown;
    }
}

struct Rejected {
    std::vector<std::string_view> arguments;
    const char* message;
};

TEST(Options, ErrorsCarryTheirExactMessage) {
    const Rejected cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--x=1"}, "flag provided but not defined: -x"},
        {{"-DUR", "5"}, "flag provided but not defined: -DUR"},
        {{"-du", "5"}, "flag provided but not defined: -du"},
        {{"-x", "-h"}, "flag provided but not defined: -x"},
        {{"---dur"}, "bad flag syntax: ---dur"},
        {{"-=5"}, "bad flag syntax: -=5"},
        {{"--=5"}, "bad flag syntax: --=5"},
        {{"-dur"}, "flag needs an argument: -dur"},
        {{"-cpu", "1", "--mode"}, "flag needs an argument: -mode"},
        {{"-dur", "10s"}, "invalid value \"10s\" for flag -dur: parse error"},
        {{"-dur="}, "invalid value \"\" for flag -dur: parse error"},
        {{"-dur", "08"}, "invalid value \"08\" for flag -dur: parse error"},
        {{"-dur", "1__0"}, "invalid value \"1__0\" for flag -dur: parse error"},
        {{"-dur", "_1"}, "invalid value \"_1\" for flag -dur: parse error"},
        {{"-port", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
        {{"-cpu", "a\"b\\\n\xff"}, "invalid value \"a\\\"b\\\\\\n\\xff\" for flag -cpu: parse error"},
        {{"-mem", "五"}, "invalid value \"五\" for flag -mem: parse error"},
    };
    for (const Rejected& c : cases) {
        ParseResult result = parse(c.arguments);
        EXPECT_EQ(result.outcome, ParseOutcome::error) << c.message;
        EXPECT_EQ(result.message, c.message);
    }
}

TEST(Options, HelpRequestsStopParsing) {
    const std::vector<std::string_view> requests[] = {
        {"-h"}, {"--help"}, {"-help=yes"}, {"--h="}, {"-h", "-x"}, {"-cpu", "2", "-help", "-dur"},
    };
    for (const auto& arguments : requests) {
        EXPECT_EQ(parse(arguments).outcome, ParseOutcome::help) << arguments.front();
    }
    EXPECT_EQ(parse({"-H"}).outcome, ParseOutcome::error);
    EXPECT_EQ(parse({"x", "-h"}).outcome, ParseOutcome::run);
}

TEST(Options, ListingIsSortedWithDefaults) {
    EXPECT_EQ(usageText("prog"),
              "Usage of prog:\n"
              "  -addr string\n    \t带宽 client 模式下的目标地址 (default \"127.0.0.1:5001\")\n"
              "  -cpu int\n    \t占用 CPU 核数 (0 表示不测试 CPU)\n"
              "  -dur int\n    \t测试持续时间(秒) (default 30)\n"
              "  -mem int\n    \t占用内存大小(MB) (0 表示不测试内存)\n"
              "  -mode string\n    \t带宽模式: server / client\n"
              "  -port int\n    \t带宽 server 监听端口 (default 5001)\n");
}

}  // namespace
}  // namespace loadgen
