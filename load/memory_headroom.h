// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace loadgen {

// What the system says about its memory, in bytes.
struct HostMemory {
    uint64_t available = 0;  // MemAvailable
    uint64_t swapFree = 0;   // SwapFree
};

// Reads MemAvailable and SwapFree from the text of /proc/meminfo.
std::optional<HostMemory> parseMeminfo(std::string_view meminfo);

// A file's contents, or nothing when it is missing or cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The least headroom (limit minus usage, plus the swap the group may still
// use) of the memory control groups from the process's own group up to the
// top of its hierarchy, for cgroup v2 and the v1 memory controller alike.
// `ownGroups` is the text of /proc/self/cgroup, `mountinfo` that of
// /proc/self/mountinfo; the groups' files are read through `read`. Nothing
// when no level sets a limit.
std::optional<uint64_t> controlGroupHeadroom(std::string_view ownGroups, std::string_view mountinfo, uint64_t swapFree,
                                             const FileReader& read);

// What a new block may take without waking the OOM killer: the smaller of
// MemAvailable + SwapFree and the control groups' headroom. Nothing when
// /proc/meminfo cannot be read.
std::optional<uint64_t> availableMemoryBytes();

}  // namespace loadgen
