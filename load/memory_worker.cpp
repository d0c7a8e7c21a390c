// SPDX-License-Identifier: Apache-2.0
#include "load/memory_worker.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/system_error.h"
#include "load/memory_headroom.h"
#include "run/console.h"
#include "run/messages.h"

namespace loadgen {

namespace {

// mb << 20 must stay a signed 64-bit count.
constexpr int64_t maximumMegabytes = (int64_t{1} << 43) - 1;

std::string allocateText(int64_t mb, std::string_view cause) {
    return "allocate " + std::to_string(mb) + " MB: " + std::string(cause);
}

// One page of the pattern; pages start at multiples of 256, so every page
// of the block is a copy of it.
constexpr size_t patternBytes = 4096;
alignas(64) constexpr std::array<unsigned char, patternBytes> patternPage = [] {
    std::array<unsigned char, patternBytes> page{};
    for (size_t i = 0; i < patternBytes; ++i) page[i] = static_cast<unsigned char>(i);
    return page;
}();

}  // namespace

MemoryBlock::MemoryBlock(MemoryBlock&& other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)) {}

MemoryBlock& MemoryBlock::operator=(MemoryBlock&& other) noexcept {
    std::swap(data, other.data);
    std::swap(size, other.size);
    return *this;
}

MemoryBlock::~MemoryBlock() {
    if (data) munmap(data, size);
}

std::optional<uint64_t> blockBytes(int64_t mb, uint64_t addressable) {
    if (mb < 0 || mb > maximumMegabytes) return std::nullopt;
    uint64_t bytes = static_cast<uint64_t>(mb) << 20;
    // On a 32-bit machine a larger count would be cut to its low bits
    // before mmap saw it, and a smaller block held in its place.
    if (bytes > addressable) return std::nullopt;
    return bytes;
}

Result<MemoryBlock> allocateBlock(int64_t mb, uint64_t availableBytes) {
    std::optional<uint64_t> size = blockBytes(mb);
    if (!size) return Failure{allocateText(mb, "size out of range")};
    const auto bytes = static_cast<size_t>(*size);  // within SIZE_MAX, checked above
    if (bytes > availableBytes) {
        // Filling it would only wake the kernel's OOM killer against the run.
        return Failure{
            allocateText(mb, "cannot allocate memory (" + std::to_string(availableBytes >> 20) + " MB available)")};
    }
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return Failure{allocateText(mb, callFailure("mmap", errno))};
    // Huge pages cut the page faults of the fill 512-fold; without them the
    // fill is only slower.
    madvise(mapped, bytes, MADV_HUGEPAGE);
    return MemoryBlock(static_cast<std::byte*>(mapped), bytes);
}

bool fillPattern(std::byte* data, size_t size, const StopSignal& stop) {
    size_t offset = 0;
    while (offset < size) {
        // Looked at once a step: one load per huge page costs nothing, and
        // a fill slowed by a CPU quota or swap ends at the deadline.
        if (stop.isSet()) return false;
        const size_t stepEnd = std::min(size, offset + fillStepBytes);
        for (; offset + patternBytes <= stepEnd; offset += patternBytes) {
            std::memcpy(data + offset, patternPage.data(), patternBytes);
        }
        std::memcpy(data + offset, patternPage.data(), stepEnd - offset);
        offset = stepEnd;
    }
    // The block is never read; this tells the compiler it might be.
    asm volatile("" : : "r"(data) : "memory");
    return true;
}

bool memoryWorker(int64_t mb, const Result<uint64_t>& available, StopSignal& stop) {
    if (mb <= 0) return true;
    if (!available.ok()) {
        printMessage(failureLine(memoryErrorLabel, allocateText(mb, available.error())));
        return false;
    }
    Result<MemoryBlock> block = allocateBlock(mb, available.value());
    if (!block.ok()) {
        printMessage(failureLine(memoryErrorLabel, block.error()));
        return false;
    }
    if (fillPattern(block->data, block->size, stop)) stop.wait();
    return true;
}

}  // namespace loadgen
