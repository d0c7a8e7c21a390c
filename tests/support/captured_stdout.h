// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace loadgen::testing {

// Standard output turned into a one-page pipe for the life of the fixture,
// so that a test can hold the console in a blocked write and read back
// exactly what was written.
struct CapturedStdout {
    CapturedStdout() {
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        fcntl(ends[1], F_SETPIPE_SZ, 4096);
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
    }
    ~CapturedStdout() {
        restore();
        close(ends[0]);
    }
    void restore() {
        if (saved < 0) return;
        dup2(saved, STDOUT_FILENO);
        close(saved);
        saved = -1;
    }
    // Reads what is there until the pipe has been empty for a moment.
    std::string drain() {
        std::string text;
        char chunk[4096];
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        for (int idle = 0; idle < 20;) {
            ssize_t n = read(ends[0], chunk, sizeof chunk);
            if (n > 0) {
                text.append(chunk, static_cast<size_t>(n));
                idle = 0;
            } else {
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return text;
    }

    int ends[2] = {-1, -1};
    int saved = -1;
};

}  // namespace loadgen::testing
