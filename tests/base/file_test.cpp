// SPDX-License-Identifier: Apache-2.0
#include "base/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace loadgen {
namespace {

TEST(File, ReadsAWholeFileLargerThanOneRead) {
    char path[] = "/tmp/loadgen-file-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string contents = std::string(10000, 'x') + "\nend\n";
    std::ofstream(path) << contents;
    Result<std::string> read = readWholeFile(path);
    std::remove(path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), contents);
}

// Readers decide by the number: a file that is not there is an answer to
// them, any other failure is theirs to report, in these words.
TEST(File, AFailedReadSaysWhichFileAndGivesTheNumber) {
    const struct {
        const char* path;
        int error;
        const char* text;
    } cases[] = {
        {"/nonexistent/loadgen", ENOENT, "cannot read /nonexistent/loadgen: no such file or directory"},
        {"/", EISDIR, "cannot read /: is a directory"},
    };
    for (const auto& c : cases) {
        Result<std::string> read = readWholeFile(c.path);
        ASSERT_FALSE(read.ok()) << c.path;
        EXPECT_EQ(read.errorNumber(), c.error) << c.path;
        EXPECT_EQ(read.error(), c.text);
    }
}

}  // namespace
}  // namespace loadgen
