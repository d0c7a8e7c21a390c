// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>

namespace loadgen {

// Holds tasks back until it is opened, once. A bare futex word: thousands
// of waiters wake from it at once, without queueing for a lock one by one.
struct StartGate {
    void waitOpen() const { opened.wait(false); }
    void open() {
        opened.store(true);
        opened.notify_all();
    }

private:
    std::atomic<bool> opened{false};
};

}  // namespace loadgen
