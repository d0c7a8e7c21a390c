// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdlib>

namespace loadgen::testing {

// A count that a preload reads from the environment on first use (0 when
// unset) and takes down by one at each take(), safe where the preload runs:
// getenv allocates nothing, and threads may take at once.
struct EnvCountdown {
    const char* name;
    std::atomic<long> left{-1};

    // True while the count is above zero, taking nothing off it.
    bool any() { return read() > 0; }

    // True while the count was above zero, taking one off it.
    bool take() {
        long now = read();
        while (now > 0) {
            if (left.compare_exchange_weak(now, now - 1)) return true;
        }
        return false;
    }

private:
    long read() {
        long now = left.load();
        if (now < 0) {
            const char* setting = getenv(name);
            left.compare_exchange_strong(now, setting ? strtol(setting, nullptr, 10) : 0);
        }
        return left.load();
    }
};

}  // namespace loadgen::testing
