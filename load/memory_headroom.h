// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "load/control_groups.h"

namespace loadgen {

// What the system says about its memory, in bytes.
struct HostMemory {
    uint64_t available = 0;  // MemAvailable
    uint64_t swapFree = 0;   // SwapFree
};

// Room where no figure sets a limit: every check against it passes.
constexpr uint64_t noKnownLimit = UINT64_MAX;

// Reads MemAvailable and SwapFree from the text of /proc/meminfo.
std::optional<HostMemory> parseMeminfo(std::string_view meminfo);

// A file's contents, or why it could not be read (readWholeFile, or a
// test's files).
using FileReader = std::function<Result<std::string>(const std::string& path)>;

// The least headroom (limit minus usage, plus the swap the group may still
// use; the clean page cache, which the kernel reclaims before it fails a
// charge, is not counted as usage) of the memory control groups from the
// process's own group up to the top of its hierarchy, for cgroup v2 and the
// v1 memory controller alike.
// `ownGroups` is the text of /proc/self/cgroup, `mountinfo` that of
// /proc/self/mountinfo; the groups' files are read through `files`.
// noKnownLimit when no level sets a limit; a failure ("cannot read PATH: cause") when a
// file is there but could not be read, since the check it belongs to
// cannot be made. A missing file is no limit.
Result<uint64_t> controlGroupHeadroom(std::string_view ownGroups, std::string_view mountinfo, uint64_t swapFree,
                                      const FileReader& files);

// What the process itself still takes once a block is admitted: the threads
// it starts after the check, its own growing pages, and the block's page
// tables (a 4 KiB page's entry is 8 bytes: 1/512 of the block, reserved
// twice over for the other levels and the kernel's own charges).
constexpr uint64_t ownReserveBytes = uint64_t{8} << 20;

constexpr uint64_t pageTableShare = 256;

// Of `headroom` bytes, what a block may take so that filling it and running
// beside it stays within them; noKnownLimit stays so.
uint64_t fillableBytes(uint64_t headroom);

// What a new block may take without waking the OOM killer or failing in
// mmap: the smallest of MemAvailable + SwapFree, the control groups'
// headroom and the room under the address-space limit, less the process's
// own reserve. Without /proc, free memory and swap from sysinfo(2).
// noKnownLimit when no figure is known. A file that is there but cannot be
// read fails the check ("cannot read PATH: cause"): skipped, it would let
// a block through to the OOM killer.
Result<uint64_t> availableMemoryBytes();

}  // namespace loadgen
