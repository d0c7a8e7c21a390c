// SPDX-License-Identifier: Apache-2.0
#include "load/memory_worker.h"
#include "load/memory_headroom.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <thread>

namespace loadgen {
namespace {

using namespace std::chrono_literals;

TEST(MemoryWorker, OneMegabyteHoldsThePatternInEveryByte) {
    Result<MemoryBlock> allocation = allocateBlock(1, noKnownLimit);
    ASSERT_TRUE(allocation.ok()) << allocation.error();
    MemoryBlock& block = allocation.value();
    ASSERT_EQ(block.size, 1'048'576u);
    StopSignal stop;
    EXPECT_TRUE(fillPattern(block.data, block.size, stop));
    auto byteAt = [&](size_t i) { return static_cast<unsigned>(block.data[i]); };
    EXPECT_EQ(byteAt(0), 0u);
    EXPECT_EQ(byteAt(255), 255u);
    EXPECT_EQ(byteAt(256), 0u);
    EXPECT_EQ(byteAt(1'048'575), 255u);
    for (size_t i = 0; i < block.size; ++i) ASSERT_EQ(byteAt(i), i % 256) << i;
}

TEST(MemoryWorker, FillHandlesSizesThatAreNoWholePage) {
    StopSignal stop;
    // Within one step, and across a step's end by an odd amount.
    for (size_t size : {size_t{5000}, fillStepBytes + 4097}) {
        std::vector<std::byte> bytes(size + 7, std::byte{0xAA});
        EXPECT_TRUE(fillPattern(bytes.data(), size, stop));
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(static_cast<unsigned>(bytes[i]), i % 256) << i;
        EXPECT_EQ(bytes[size], std::byte{0xAA});  // nothing written past the end
    }
}

TEST(MemoryWorker, FillGivesUpOnceTheStopIsSet) {
    StopSignal stop;
    stop.set();
    std::vector<std::byte> bytes(3 * fillStepBytes, std::byte{0xAA});
    EXPECT_FALSE(fillPattern(bytes.data(), bytes.size(), stop));
    EXPECT_EQ(bytes[1], std::byte{0xAA});
    EXPECT_EQ(bytes.back(), std::byte{0xAA});
}

TEST(MemoryWorker, SizesThatCannotBeServedAreRefusedWithAReason) {
    struct Case {
        int64_t mb;
        uint64_t available;
        const char* error;
    };
    const Case cases[] = {
        {int64_t{1} << 43, noKnownLimit, "allocate 8796093022208 MB: size out of range"},
        {INT64_MAX, noKnownLimit, "allocate 9223372036854775807 MB: size out of range"},
        {2048, uint64_t{1} << 30, "allocate 2048 MB: cannot allocate memory (1024 MB available)"},
        // No machine maps 8 EiB; a 32-bit one cannot even count it.
        {(int64_t{1} << 43) - 1, noKnownLimit,
         sizeof(size_t) >= sizeof(uint64_t) ? "allocate 8796093022207 MB: mmap: cannot allocate memory"
                                            : "allocate 8796093022207 MB: size out of range"},
    };
    for (const Case& c : cases) {
        Result<MemoryBlock> allocation = allocateBlock(c.mb, c.available);
        EXPECT_FALSE(allocation.ok()) << c.mb;
        EXPECT_EQ(allocation.error(), c.error);
    }
}

TEST(MemoryWorker, BlockSizeNeverWrapsOnANarrowerAddressSpace) {
    // A 32-bit machine's size_t, checked on every machine.
    constexpr uint64_t thirtyTwoBits = UINT32_MAX;
    struct Case {
        int64_t mb;
        uint64_t addressable;
        std::optional<uint64_t> bytes;
    };
    const Case cases[] = {
        {1, thirtyTwoBits, uint64_t{1} << 20},
        {4095, thirtyTwoBits, uint64_t{4095} << 20},
        {4096, thirtyTwoBits, std::nullopt},  // would wrap to 0 bytes
        {4097, thirtyTwoBits, std::nullopt},  // would wrap to 1 MiB
        {5000, thirtyTwoBits, std::nullopt},  // would wrap to 904 MiB
        {4096, UINT64_MAX, uint64_t{4096} << 20},
        {(int64_t{1} << 43) - 1, UINT64_MAX, ((uint64_t{1} << 43) - 1) << 20},
        {int64_t{1} << 43, UINT64_MAX, std::nullopt},  // beyond a signed 64-bit byte count
        {-1, UINT64_MAX, std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<uint64_t> bytes = blockBytes(c.mb, c.addressable);
        ASSERT_EQ(bytes.has_value(), c.bytes.has_value()) << c.mb;
        if (bytes) {
            EXPECT_EQ(*bytes, *c.bytes) << c.mb;
        }
    }
}

TEST(MemoryWorker, BlockBeyondTheAddressSpaceIsOutOfRange) {
    if (sizeof(size_t) >= sizeof(uint64_t)) GTEST_SKIP() << "a 64-bit address space counts every block";
    Result<MemoryBlock> allocation = allocateBlock(4096, noKnownLimit);
    ASSERT_FALSE(allocation.ok());
    EXPECT_EQ(allocation.error(), "allocate 4096 MB: size out of range");
}

TEST(MemoryWorker, HoldsUntilStopAndReturnsAtOnceForNothing) {
    StopSignal stop;
    // Without the signal: a worker that waited would hold the test up.
    const Result<uint64_t> unknown = noKnownLimit;
    EXPECT_TRUE(memoryWorker(0, unknown, stop));
    EXPECT_TRUE(memoryWorker(-1, unknown, stop));

    std::atomic<bool> returned{false};
    std::thread worker([&] {
        EXPECT_TRUE(memoryWorker(2, unknown, stop));
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    stop.set();
    worker.join();
    EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace loadgen
