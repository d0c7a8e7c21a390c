// SPDX-License-Identifier: Apache-2.0
// The option parser as an operator meets it: exact listing, messages and
// exit statuses from the built program.

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/expected_output.h"

namespace loadgen::testing {
namespace {

// Runs the built program with chosen arguments and an argument zero of the test's choosing, then
// compares exit status, stdout and stderr whole. Help and errors both leave stdout empty and put
// the listing on stderr; only the status, 0 or 2, and the message line before the listing tell
// them apart. Parsing ends at the first help request or error, so the unknown -x after a help flag
// goes unreported here.
TEST(OptionsEndToEnd, HelpPrintsTheListingAloneWithArgumentZeroAsGiven) {
    for (const char* request : {"-h", "--help", "-help=yes"}) {
        SpawnOptions options;
        options.argv0 = "/some where/负载 gen";
        ChildResult result = runProgram({request, "-x"}, options);
        EXPECT_EQ(result.exitCode, 0) << request;
        EXPECT_EQ(result.out, "") << request;
        EXPECT_EQ(result.err, usageListing("/some where/负载 gen")) << request;
    }
}

// The newline becomes the two characters \n and the escape byte the four characters \x1b, while
// the printable [2J after it stays as it is.
TEST(OptionsEndToEnd, ArgumentZeroIsEchoedWithoutControlBytes) {
    SpawnOptions options;
    options.argv0 = "load\ngen\x1b[2J";
    ChildResult result = runProgram({"-h"}, options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, usageListing("load\\ngen\\x1b[2J"));
}

TEST(OptionsEndToEnd, ErrorsPrintTheMessageThenTheListingAndExitTwo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Order decides the first case: -x comes before -h, so the run ends with status 2 and not as
    // help. The out-of-range port is 2^63, one more than a signed 64-bit integer holds.
    const Case cases[] = {
        {{"-x", "-h"}, "flag provided but not defined: -x"},
        {{"-dur"}, "flag needs an argument: -dur"},
        {{"-dur", "10s"}, "invalid value \"10s\" for flag -dur: parse error"},
        {{"-port", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
        {{"---dur"}, "bad flag syntax: ---dur"},
        {{"-cpu", "\x1b[31m\xff"}, "invalid value \"\\x1b[31m\\xff\" for flag -cpu: parse error"},
        // Names and syntax echo what was typed, with no raw control bytes.
        {{"-x\x1b[2J\nforged"}, "flag provided but not defined: -x\\x1b[2J\\nforged"},
        {{"---\a\xff"}, "bad flag syntax: ---\\a\\xff"},
        {{"-负载\\\""}, "flag provided but not defined: -负载\\\""},
    };
    for (const Case& c : cases) {
        SpawnOptions options;
        options.argv0 = "loadgen";
        ChildResult result = runProgram(c.arguments, options);
        EXPECT_EQ(result.exitCode, 2) << c.message;
        EXPECT_EQ(result.out, "") << c.message;
        EXPECT_EQ(result.err, c.message + "\n" + usageListing("loadgen"));
    }
}

}  // namespace
}  // namespace loadgen::testing
