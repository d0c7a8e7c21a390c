// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/port_steering.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/descriptor.h"
#include "support/listener_group.h"
#include "support/timing.h"

namespace loadgen {
namespace {

using testing::emulated;

// Enough peers that the steered sample (one in 64, at random) misses none
// of them only once in e^30 runs.
constexpr int peerCount = 1920;

// A port's group of listeners and the peers dialled to it.
struct Group {
    explicit Group(size_t count) : listeners(testing::listenerGroup(count, peerCount, port)) {}

    bool dial(int count) { return testing::dialPeers(port, count, peers); }
    void settle() const { testing::settle(listeners, peers.size()); }
    size_t total() const { return testing::queuedOnAll(listeners); }
    uint32_t queued(size_t listener) const { return testing::queuedOn(listeners[listener].get()); }

    int port = 0;
    std::vector<Descriptor> listeners;
    std::vector<Descriptor> peers;
};

// Room for every peer's descriptor and queue place, or the reason there
// is none.
bool roomForPeers(std::string& whyNot) {
    long places = 0;
    if (FILE* file = fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (fscanf(file, "%ld", &places) != 1) places = 0;
        fclose(file);
    }
    if (places < peerCount) {
        whyNot = "net.core.somaxconn queues fewer than " + std::to_string(peerCount) + " peers";
        return false;
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (limit.rlim_max < peerCount + 100 || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        whyNot = "the hard open-files limit is below " + std::to_string(peerCount + 100);
        return false;
    }
    return true;
}

struct SteeringCase {
    const char* name;
    size_t listeners;
    bool spread;
};

class PortSteering : public ::testing::TestWithParam<SteeringCase> {};

// Steered, the first listener takes every peer but the sample, which the
// second takes; no other listener gets one, and a lone listener gets all.
// Spread, the kernel's hash gives each listener a share.
TEST_P(PortSteering, PeersGoWhereTheProgramSends) {
    const SteeringCase& shape = GetParam();
    std::string whyNot;
    if (!roomForPeers(whyNot)) GTEST_SKIP() << whyNot;
    Group group(shape.listeners);
    ASSERT_EQ(group.listeners.size(), shape.listeners);
    Result<void> set =
        shape.spread ? spreadEvenly(group.listeners.front().get()) : steerToFirst(group.listeners.front().get());
    if (!set.ok() && emulated) GTEST_SKIP() << "the emulator passes no reuseport program on: " << set.error();
    ASSERT_TRUE(set.ok()) << set.error();
    ASSERT_TRUE(group.dial(peerCount));
    group.settle();
    EXPECT_EQ(group.total(), size_t{peerCount});
    for (size_t i = 0; i < group.listeners.size(); ++i) {
        const uint32_t share = group.queued(i);
        if (shape.spread) {
            EXPECT_GE(share, peerCount / shape.listeners / 4) << "listener " << i;
        } else if (shape.listeners == 1) {
            EXPECT_EQ(share, uint32_t{peerCount});
        } else if (i == 0) {
            EXPECT_GE(share, peerCount - peerCount / 16);
        } else if (i == 1) {
            EXPECT_GE(share, 1u) << "the sample went nowhere";
            EXPECT_LE(share, peerCount / 16u);
        } else {
            EXPECT_EQ(share, 0u) << "listener " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, PortSteering,
                         ::testing::Values(SteeringCase{"SteeredOverFour", 4, false},
                                           SteeringCase{"SteeredToOne", 1, false},
                                           SteeringCase{"SpreadOverFour", 4, true}),
                         [](const ::testing::TestParamInfo<SteeringCase>& shape) { return shape.param.name; });

// A spread replaces the steering at once, for the peers that follow.
TEST(PortSteering, ASpreadAfterSteeringDealsTheNextPeersToAll) {
    std::string whyNot;
    if (!roomForPeers(whyNot)) GTEST_SKIP() << whyNot;
    Group group(4);
    ASSERT_EQ(group.listeners.size(), 4u);
    Result<void> steered = steerToFirst(group.listeners.front().get());
    if (!steered.ok() && emulated) GTEST_SKIP() << "the emulator passes no reuseport program on: " << steered.error();
    ASSERT_TRUE(steered.ok()) << steered.error();
    ASSERT_TRUE(group.dial(64));
    group.settle();
    EXPECT_EQ(group.queued(2) + group.queued(3), 0u);
    // Set on another listener of the group: the program is the group's.
    ASSERT_TRUE(spreadEvenly(group.listeners.back().get()).ok());
    ASSERT_TRUE(group.dial(peerCount));
    group.settle();
    EXPECT_GE(group.queued(2), peerCount / 16u);
    EXPECT_GE(group.queued(3), peerCount / 16u);
}

}  // namespace
}  // namespace loadgen
