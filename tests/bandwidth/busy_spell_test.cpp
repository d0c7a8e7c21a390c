// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/busy_spell.h"

#include <gtest/gtest.h>

#include <vector>

namespace loadgen {
namespace {

constexpr int64_t ms = 1'000'000;
constexpr int64_t shortest = 10 * ms;

// Rounds of one loop, each {busy, clock, processor time}; what the last
// one says.
TEST(BusySpell, AStarvedSpellIsBusyLongEnoughAndRanLessThanHalfOfIt) {
    struct Case {
        const char* what;
        std::vector<Round> rounds;
        bool starved;
    };
    const Case cases[] = {
        {"the first busy round only starts a spell", {{true, 50 * ms, 1 * ms}}, false},
        {"ran a fifth of a spell long enough", {{true, 0, 0}, {true, 20 * ms, 4 * ms}}, true},
        {"ran a fifth, but too short a spell", {{true, 0, 0}, {true, 9 * ms, 1 * ms}}, false},
        {"ran just under half", {{true, 0, 0}, {true, 10 * ms, 5 * ms - 1}}, true},
        {"ran half", {{true, 0, 0}, {true, 10 * ms, 5 * ms}}, false},
        {"ran throughout", {{true, 0, 0}, {true, 30 * ms, 30 * ms}}, false},
        // An idle round in between: the loop slept, and a new spell starts.
        {"a round with nothing left ends the spell",
         {{true, 0, 0}, {false, 15 * ms, 2 * ms}, {true, 16 * ms, 2 * ms}, {true, 25 * ms, 3 * ms}},
         false},
        {"the spell after it is judged alone",
         {{true, 0, 0}, {false, 15 * ms, 2 * ms}, {true, 16 * ms, 2 * ms}, {true, 30 * ms, 5 * ms}},
         true},
        {"a round that is not busy is never starved", {{true, 0, 0}, {false, 40 * ms, 1 * ms}}, false},
        // Without a processor clock nothing is judged, and no spell is
        // measured across the gap.
        {"no processor time", {{true, 0, 0}, {true, 40 * ms, -1}}, false},
        {"no processor time ends the spell", {{true, 0, 0}, {true, 20 * ms, -1}, {true, 40 * ms, 3 * ms}}, false},
    };
    for (const Case& c : cases) {
        BusySpell spell;
        bool starvedNow = false;
        for (const Round& round : c.rounds) starvedNow = starved(spell, round, shortest);
        EXPECT_EQ(starvedNow, c.starved) << c.what;
    }
}

TEST(BusySpell, TheThreadsProcessorTimeGrowsWithItsWork) {
    const int64_t before = threadProcessorNs();
    ASSERT_GE(before, 0);
    volatile uint64_t sum = 0;
    int64_t after = before;
    // Bounded: 10 ms of work shows on any clock the system gives a thread.
    for (int i = 0; i < 1000 && after - before < 10 * ms; ++i) {
        for (uint64_t j = 0; j < 100'000; ++j) sum = sum + j;
        after = threadProcessorNs();
    }
    EXPECT_GE(after - before, 10 * ms);
}

}  // namespace
}  // namespace loadgen
