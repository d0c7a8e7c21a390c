// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/accepting.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bandwidth/port_steering.h"
#include "support/listener_group.h"
#include "support/timing.h"

namespace loadgen {
namespace {

using testing::emulated;

// A shared state of `count` listeners in a steered group, with no loop to
// take from them: the test queues their peers itself.
struct SteeredGroup {
    explicit SteeredGroup(size_t count) {
        shared.listeners = testing::listenerGroup(count, 1024, port);
        if (!shared.listeners.empty()) steered = steerToFirst(shared.listeners.front().get());
    }

    bool dial(int count) { return testing::dialPeers(port, count, peers); }

    // Queues peers until the first listener holds `count`; the sample that
    // goes to the second does not count. Each peer is waited for until
    // the queues hold it.
    bool queueOnFirst(uint32_t count) {
        for (int tries = 0; tries < 4 * int(count) && queued(0) < count; ++tries) {
            if (!dial(1)) return false;
            testing::settle(shared.listeners, peers.size());
        }
        return queued(0) == count;
    }

    uint32_t queued(size_t listener) const {
        return listener < shared.listeners.size() ? testing::queuedOn(shared.listeners[listener].get()) : 0;
    }

    ReceiverShared shared;
    std::vector<Descriptor> peers;
    int port = 0;
    Result<void> steered = Failure{"no listener"};
};

// Room for the peers the level needs in a queue, or the reason there is
// none.
bool roomForTheLevel(std::string& whyNot) {
    long places = 0;
    if (FILE* file = fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (fscanf(file, "%ld", &places) != 1) places = 0;
        fclose(file);
    }
    if (places >= 2 * long{spreadQueueLevel}) return true;
    whyNot = "net.core.somaxconn queues fewer than " + std::to_string(2 * spreadQueueLevel) + " peers";
    return false;
}

// Below the level the first loop keeps up, and the port stays steered;
// at it, the port spreads, and the peers after it go to both listeners.
TEST(Accepting, TheFirstQueueAtTheLevelSpreadsThePortAndNotBefore) {
    std::string whyNot;
    if (!roomForTheLevel(whyNot)) GTEST_SKIP() << whyNot;
    SteeredGroup pair(2);
    ASSERT_EQ(pair.shared.listeners.size(), 2u);
    if (!pair.steered.ok() && emulated) GTEST_SKIP() << "the emulator passes no reuseport program on";
    ASSERT_TRUE(pair.steered.ok()) << pair.steered.error();

    ASSERT_TRUE(pair.queueOnFirst(spreadQueueLevel - 1));
    spreadIfBehind(pair.shared);
    EXPECT_EQ(pair.shared.spread.load(), 0) << "spread below the level";

    ASSERT_TRUE(pair.queueOnFirst(spreadQueueLevel));
    spreadIfBehind(pair.shared);
    EXPECT_EQ(pair.shared.spread.load(), 1) << "still steered at the level";
    const uint32_t second = pair.queued(1);
    const uint32_t first = pair.queued(0);
    ASSERT_TRUE(pair.queueOnFirst(first + 64));
    EXPECT_GE(pair.queued(1), second + 8) << "the peers after the spread still go to the first listener";
}

// The spread is set on a listener still in the group: set on one that
// left, it would steer a group of that one alone, and the group would
// stay steered. With the first of three gone, the kernel moves the third
// into its place; steered, that one would take nearly every peer.
TEST(Accepting, ASpreadPassesOverAListenerThatLeftTheGroup) {
    SteeredGroup group(3);
    ASSERT_EQ(group.shared.listeners.size(), 3u);
    if (!group.steered.ok() && emulated) GTEST_SKIP() << "the emulator passes no reuseport program on";
    ASSERT_TRUE(group.steered.ok()) << group.steered.error();
    shutdown(group.shared.listeners.front().get(), SHUT_RD);
    spreadPort(group.shared);
    EXPECT_EQ(group.shared.spread.load(), 1);
    ASSERT_TRUE(group.dial(128));
    EXPECT_GE(group.queued(1), 16u);
    EXPECT_GE(group.queued(2), 16u);
}

}  // namespace
}  // namespace loadgen
