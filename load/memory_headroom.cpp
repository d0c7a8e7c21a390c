// SPDX-License-Identifier: Apache-2.0
#include "load/memory_headroom.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <sstream>
#include <vector>

#include "base/file.h"
#include "load/control_groups.h"

namespace loadgen {

namespace {

// v1 shows "no limit" as the largest page count in bytes (about 2^63).
constexpr uint64_t noLimitAbove = uint64_t{1} << 62;

// The value of `key` in the text of a memory.stat file ("key value" lines).
std::optional<uint64_t> statValue(const std::optional<std::string>& stat, std::string_view key) {
    return stat ? numberAfter(*stat, key) : std::nullopt;
}

// Bytes left under a memory limit file; nothing when there is no limit or
// no usage to read.
// Usage counts the page cache, and the kernel drops clean file pages, of
// the active list as well as the inactive one, rather than fail a charge:
// those count as free.
std::optional<uint64_t> bytesUnder(const std::optional<std::string>& limitFile,
                                   const std::optional<std::string>& usageFile, uint64_t reclaimable = 0) {
    std::optional<uint64_t> limit = numberIn(limitFile), usage = numberIn(usageFile);
    if (!limit || !usage || *limit >= noLimitAbove) return std::nullopt;
    uint64_t used = *usage > reclaimable ? *usage - reclaimable : 0;
    return *limit > used ? *limit - used : 0;
}

// The page cache the kernel can drop at once: the file pages of both lists,
// less those still to be written back. `prefix` is v1's "total_" for the
// hierarchical counts, empty for v2; the two name the dirty pages apart.
uint64_t cleanFileCache(const std::optional<std::string>& stat, bool v2) {
    const std::string prefix = v2 ? "" : "total_";
    uint64_t file =
        statValue(stat, prefix + "active_file").value_or(0) + statValue(stat, prefix + "inactive_file").value_or(0);
    uint64_t unwritten = statValue(stat, v2 ? "file_dirty" : "total_dirty").value_or(0) +
                         statValue(stat, v2 ? "file_writeback" : "total_writeback").value_or(0);
    return file > unwritten ? file - unwritten : 0;
}

// Reads files for the checks through `source` and keeps the first one that
// is there but could not be read (for want of descriptors, say): a check
// that cannot be made must refuse, not be skipped. Missing files are the
// system's way of saying a limit is not set (no swap accounting, no
// /proc). It is never copied: the first failure is kept where it is read.
struct CheckedReader {
    explicit CheckedReader(const FileReader& files) : source(files) {}
    CheckedReader(const CheckedReader&) = delete;
    CheckedReader& operator=(const CheckedReader&) = delete;

    std::optional<std::string> operator()(const std::string& path) {
        Result<std::string> got = source(path);
        if (got.ok()) return std::move(got.value());
        if (got.errorNumber() != ENOENT && firstFailure.ok()) firstFailure = got.failed();
        return std::nullopt;
    }

    const FileReader& source;
    Result<void> firstFailure;
};

std::optional<uint64_t> smaller(std::optional<uint64_t> a, std::optional<uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Room under memory.max, with the swap the group may use, and under
// memory.high, without it: above memory.high the kernel throttles the
// group's every allocation and reclaims its pages, out to swap as well, so
// a block above it can be neither filled in time nor held resident.
std::optional<uint64_t> v2LevelHeadroom(const std::string& directory, uint64_t swapFree, CheckedReader& read) {
    uint64_t cache = cleanFileCache(read(directory + "/memory.stat"), true);
    const std::optional<std::string> current = read(directory + "/memory.current");
    std::optional<uint64_t> memory = bytesUnder(read(directory + "/memory.max"), current, cache);
    if (memory) {
        std::optional<uint64_t> swap =
            bytesUnder(read(directory + "/memory.swap.max"), read(directory + "/memory.swap.current"));
        memory = *memory + std::min(swap.value_or(swapFree), swapFree);
    }
    return smaller(memory, bytesUnder(read(directory + "/memory.high"), current, cache));
}

std::optional<uint64_t> v1LevelHeadroom(const std::string& directory, uint64_t swapFree, CheckedReader& read) {
    // The hierarchical count: the group's own and its children's cache.
    uint64_t cache = cleanFileCache(read(directory + "/memory.stat"), false);
    std::optional<uint64_t> memory =
        bytesUnder(read(directory + "/memory.limit_in_bytes"), read(directory + "/memory.usage_in_bytes"), cache);
    // memsw limits memory and swap together; dropped cache frees it too.
    std::optional<uint64_t> withSwap = bytesUnder(read(directory + "/memory.memsw.limit_in_bytes"),
                                                  read(directory + "/memory.memsw.usage_in_bytes"), cache);
    if (!memory) return withSwap;
    uint64_t room = *memory + swapFree;
    return withSwap ? std::min(room, *withSwap) : room;
}

// Room under the address-space limit (RLIMIT_AS) beside the mappings the
// process already has; nothing without a limit. Without /proc the
// mappings are not known and count as none: mmap then says no itself.
std::optional<uint64_t> addressSpaceRoom(CheckedReader& read) {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    uint64_t mapped = 0;
    // statm's first field: the pages mapped, the threads' stacks among them.
    if (std::optional<std::string> statm = read("/proc/self/statm")) {
        std::istringstream fields(*statm);
        uint64_t pages = 0;
        if (fields >> pages) mapped = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    }
    return limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
}

}  // namespace

std::optional<HostMemory> parseMeminfo(std::string_view meminfo) {
    std::optional<uint64_t> availableKb = numberAfter(meminfo, "MemAvailable:");
    if (!availableKb) return std::nullopt;
    return HostMemory{*availableKb * 1024, numberAfter(meminfo, "SwapFree:").value_or(0) * 1024};
}

Result<uint64_t> controlGroupHeadroom(std::string_view ownGroups, std::string_view mountinfo, uint64_t swapFree,
                                      const FileReader& files) {
    CheckedReader read(files);
    std::optional<uint64_t> least;
    for (const GroupDirectory& group : groupDirectories(ownGroups, mountinfo, "memory")) {
        least = smaller(least, group.v2 ? v2LevelHeadroom(group.path, swapFree, read)
                                        : v1LevelHeadroom(group.path, swapFree, read));
    }
    if (!read.firstFailure.ok()) return read.firstFailure.failed();
    return least.value_or(noKnownLimit);
}

uint64_t fillableBytes(uint64_t headroom) {
    if (headroom == noKnownLimit) return noKnownLimit;
    uint64_t reserve = ownReserveBytes + headroom / pageTableShare;
    return headroom > reserve ? headroom - reserve : 0;
}

std::optional<HostMemory> sysinfoMemory() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::nullopt;
    // No page cache figure here, so only what is free now: the cache the
    // kernel would drop counts as used.
    uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    return HostMemory{(uint64_t{info.freeram} + info.bufferram) * unit, uint64_t{info.freeswap} * unit};
}

Result<uint64_t> availableMemoryBytes() {
    const FileReader files = readWholeFile;
    CheckedReader read(files);
    std::optional<std::string> meminfo = read("/proc/meminfo");
    std::optional<HostMemory> host = meminfo ? parseMeminfo(*meminfo) : std::nullopt;
    // Without /proc (an empty root, a hidden one) the system call still tells.
    if (!host && read.firstFailure.ok()) host = sysinfoMemory();
    const HostMemory machine = host.value_or(HostMemory{});
    std::optional<uint64_t> available;
    if (host) available = machine.available + machine.swapFree;
    std::optional<std::string> ownGroups = read("/proc/self/cgroup");
    std::optional<std::string> mountinfo = read("/proc/self/mountinfo");
    if (ownGroups && mountinfo) {
        Result<uint64_t> groups = controlGroupHeadroom(*ownGroups, *mountinfo, machine.swapFree, files);
        if (!groups.ok()) return groups;
        available = smaller(available, groups.value());
    }
    available = smaller(available, addressSpaceRoom(read));
    if (!read.firstFailure.ok()) return read.firstFailure.failed();
    return fillableBytes(available.value_or(noKnownLimit));
}

}  // namespace loadgen
