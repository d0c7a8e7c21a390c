// SPDX-License-Identifier: Apache-2.0
#include "cli/options.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/expected_output.h"

namespace loadgen {
namespace {

// Runs argument lists through parseOptions and checks which of three outcomes comes back: run,
// error or help. Accepted and rejected input sit in tables of rows, each walked by one loop, so a
// new case is a new row. The accepted rows compare option values, the rejected ones the exact
// message, and the help rows the outcome alone. Here parse lets a test pass a braced list
// directly.
ParseResult parse(std::vector<std::string_view> arguments) { return parseOptions(arguments); }

// Fields that `expected` does not name keep the defaults of Options, so a row also checks that
// nothing else was changed.
struct Accepted {
    std::vector<std::string_view> arguments;
    Options expected;
};

TEST(Options, AcceptedArgumentsSetTheirValues) {
    // A plain word, an empty argument, "-" or "--" ends parsing: after "extra", "-mem 512" is not
    // read and mem keeps its default. An unknown mode is no error but gives the default mode, even
    // after an earlier "client". A flag takes the next argument whatever it looks like, so "-mode
    // -h" asks for no help. Numbers follow their prefix: 0x1E is 30 and 017 is octal, 15.
    const Accepted cases[] = {
        {{}, Options{}},
        {{"-cpu=4", "--mem", "512", "-mode", "server"}, Options{.cpu = 4, .mem = 512, .mode = BandwidthMode::server}},
        {{"-mode", "server", "-cpu", "4", "extra", "-mem", "512"}, Options{.cpu = 4, .mode = BandwidthMode::server}},
        {{"-mode=client"}, Options{.mode = BandwidthMode::client}},
        {{"-mode", "Server"}, Options{}},
        {{"-mode", "client", "-mode", "x"}, Options{}},
        {{"-dur", "0x1E"}, Options{.dur = 30}},
        {{"-dur", "1_000"}, Options{.dur = 1000}},
        {{"-dur", "017"}, Options{.dur = 15}},
        {{"-dur", "-0x10"}, Options{.dur = -16}},
        {{"-dur", "-5"}, Options{.dur = -5}},
        {{"--dur=7"}, Options{.dur = 7}},
        {{"-dur=1", "-dur=2", "--dur", "3"}, Options{.dur = 3}},
        {{"-mode", ""}, Options{}},
        {{"-mode="}, Options{}},
        {{"-mode", "-h", "-cpu", "2"}, Options{.cpu = 2}},
        {{"-mode=a=b"}, Options{}},
        {{"-addr", "--"}, Options{.addr = "--"}},
        {{"-addr", "[::1]:80", "-port", "0"}, Options{.addr = "[::1]:80", .port = 0}},
        {{"-cpu", "2", "", "-mem", "5"}, Options{.cpu = 2}},
        {{"-cpu", "2", "-", "-mem", "5"}, Options{.cpu = 2}},
        {{"-cpu", "2", "--", "-mem", "5"}, Options{.cpu = 2}},
        {{"plain", "-x"}, Options{}},
        {{"-port", "9223372036854775807"}, Options{.port = INT64_MAX}},
        {{"-mem", "-9223372036854775808"}, Options{.mem = INT64_MIN}},
    };
    for (const Accepted& c : cases) {
        std::string shown;
        // Brackets keep an empty argument visible in a failure: "-mode" with "" shows as
        // [-mode][].
        for (std::string_view a : c.arguments) shown.append("[").append(a).append("]");
        ParseResult result = parse(c.arguments);
        // Stops the test here, since the option values are only compared for a run outcome.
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
    // Messages name a flag with one dash however it was typed, but bad syntax echoes the whole
    // argument. 9223372036854775808 is one above INT64_MAX. Quoted values escape quotes,
    // backslashes, newlines and invalid bytes, while valid UTF-8 stays readable.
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
    // Parsing goes left to right: help wins over a later unknown flag or missing value, whereas
    // "-x -h" above is an error.
    const std::vector<std::string_view> requests[] = {
        {"-h"}, {"--help"}, {"-help=yes"}, {"--h="}, {"-h", "-x"}, {"-cpu", "2", "-help", "-dur"},
    };
    for (const auto& arguments : requests) {
        EXPECT_EQ(parse(arguments).outcome, ParseOutcome::help) << arguments.front();
    }
    EXPECT_EQ(parse({"-H"}).outcome, ParseOutcome::error);
    // The plain word ends parsing before -h is reached.
    EXPECT_EQ(parse({"x", "-h"}).outcome, ParseOutcome::run);
}

TEST(Options, ListingIsSortedWithDefaults) { EXPECT_EQ(usageText("prog"), testing::usageListing("prog")); }

}  // namespace
}  // namespace loadgen
