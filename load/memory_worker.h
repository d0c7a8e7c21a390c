// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "run/stop_signal.h"

namespace loadgen {

// An anonymous private mapping, unmapped when it goes.
struct MemoryBlock {
    MemoryBlock() = default;
    MemoryBlock(std::byte* mapped, size_t bytes) : data(mapped), size(bytes) {}
    MemoryBlock(MemoryBlock&& other) noexcept;
    MemoryBlock& operator=(MemoryBlock&& other) noexcept;
    ~MemoryBlock();

    std::byte* data = nullptr;
    size_t size = 0;
};

// The bytes of an `mb` MiB block, or nothing when that count does not fit
// in `addressable` bytes (the process's address space: SIZE_MAX) or in a
// signed 64-bit count.
std::optional<uint64_t> blockBytes(int64_t mb, uint64_t addressable = SIZE_MAX);

// Checks `mb` against what the byte count and the machine can hold, then
// maps the block, asking for huge pages. Does not touch the memory. A
// failure is the text of the Memory error line.
Result<MemoryBlock> allocateBlock(int64_t mb, uint64_t availableBytes);

// The fill looks at the stop signal once per this many bytes: a huge page.
constexpr size_t fillStepBytes = size_t{2} << 20;

// Writes i mod 256 to every byte i, front to back, one pass. Gives up
// between steps once `stop` is set, so that a slow fill cannot outlive
// the run; returns whether it wrote the whole block.
bool fillPattern(std::byte* data, size_t size, const StopSignal& stop);

// Holds `mb` MiB, every byte written, until `stop` is set, refusing a
// block above `available` (availableMemoryBytes, taken by the coordinator
// before it starts this task: then no thread of the run starts while the
// check reads the mappings, and two runs alike give the same figure). A
// stop during the fill ends it there. Returns false after it printed a
// failure line.
[[nodiscard]] bool memoryWorker(int64_t mb, const Result<uint64_t>& available, StopSignal& stop);

}  // namespace loadgen
