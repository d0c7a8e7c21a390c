// SPDX-License-Identifier: Apache-2.0
#include "load/control_groups.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace loadgen {
namespace {

struct KeyedCase {
    std::string_view text;
    std::string_view key;
    int base;
    std::optional<uint64_t> expected;
};

// The files the admission rules read name their figures in three shapes;
// a key that is only the front of another must never take that one's value.
TEST(ControlGroups, ANumberAfterItsKeyIsReadInEachFilesShape) {
    const KeyedCase cases[] = {
        {"total_active_file 7\nactive_file 4096\n", "active_file", 10, 4096},
        {"active_file_extra 7\nactive_file 4096\n", "active_file", 10, 4096},
        {"active_file_extra 7\n", "active_file", 10, std::nullopt},
        {"MemTotal:  1000 kB\nMemAvailable:   812 kB\n", "MemAvailable:", 10, 812},
        {"Name:\tx\nUid:\t1000\t1000\t1000\t1000\n", "Uid:", 10, 1000},
        {"CapEff:\t000001ffffffffff\n", "CapEff:", 16, 0x1ffffffffff},
        {"Threads:\n", "Threads:", 10, std::nullopt},
        {"Threads:\tmany\n", "Threads:", 10, std::nullopt},
        {"Threads:\t12x\n", "Threads:", 10, std::nullopt},
        {"", "Uid:", 10, std::nullopt},
    };
    for (const KeyedCase& c : cases) {
        EXPECT_EQ(numberAfter(c.text, c.key, c.base), c.expected) << c.key << " in \"" << c.text << '"';
    }
}

}  // namespace
}  // namespace loadgen
