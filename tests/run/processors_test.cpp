// SPDX-License-Identifier: Apache-2.0
#include "run/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace loadgen {
namespace {

TEST(Processors, UsableProcessorsFollowTheAffinityMask) {
    // The mask is the calling thread's; a thread of its own keeps the
    // test's mask as it was.
    std::thread pinned([] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(usableProcessors(), 1);
    });
    pinned.join();
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(usableProcessors(), CPU_COUNT(&allowed));
}

}  // namespace
}  // namespace loadgen
