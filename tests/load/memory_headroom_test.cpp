// SPDX-License-Identifier: Apache-2.0
#include "load/memory_headroom.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>

namespace loadgen {
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

// Mount tables as the kernel writes them, cut to the lines that matter.
const std::string systemdHost =  // cgroup v2 only
    "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
const std::string hybridHost =  // v1 controllers, v2 beside them without memory
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
const std::string containerV2 =  // its own cgroup namespace: the group is "/"
    "1084 1083 0:118 / / rw,relatime - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w\n"
    "1093 1084 0:30 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup ro\n";
const std::string containerV1 =  // the host's group path, mounted at its own root
    "1100 1090 0:35 /docker/abc /sys/fs/cgroup/memory ro,nosuid,nodev,noexec,relatime master:17 - cgroup cgroup "
    "rw,memory\n";
const std::string blankInMountPoint = "40 31 0:38 / /srv/cgroup\\040two rw,relatime - cgroup2 cgroup2 rw\n";

const std::string noV1Limit = "9223372036854771712\n";

struct Case {
    const char* name;
    std::string ownGroups;
    std::string mountinfo;
    std::map<std::string, std::string> files;
    uint64_t swapFree;
    uint64_t headroom;
};

TEST(MemoryHeadroom, TheLeastRoomOfEveryLevelUpToTheRoot) {
    const Case cases[] = {
        {"v2, the limit on the parent",
         "0::/system.slice/loadgen.service\n",
         systemdHost,
         {{"/sys/fs/cgroup/system.slice/loadgen.service/memory.max", "max\n"},
          {"/sys/fs/cgroup/system.slice/loadgen.service/memory.current", "4194304\n"},
          {"/sys/fs/cgroup/system.slice/memory.max", "268435456\n"},
          {"/sys/fs/cgroup/system.slice/memory.current", "104857600\n"}},
         0,
         156 * MiB},
        {"v2, the smaller of two limits",
         "0::/a/b\n",
         systemdHost,
         {{"/sys/fs/cgroup/a/b/memory.max", "536870912\n"},
          {"/sys/fs/cgroup/a/b/memory.current", "0\n"},
          {"/sys/fs/cgroup/a/memory.max", "1073741824\n"},
          {"/sys/fs/cgroup/a/memory.current", "805306368\n"}},
         0,
         256 * MiB},
        {"v2, swap the group may use counts, up to what is free",
         "0::/a\n",
         systemdHost,
         {{"/sys/fs/cgroup/a/memory.max", "268435456\n"},
          {"/sys/fs/cgroup/a/memory.current", "0\n"},
          {"/sys/fs/cgroup/a/memory.swap.max", "max\n"},
          {"/sys/fs/cgroup/a/memory.swap.current", "0\n"}},
         64 * MiB,
         320 * MiB},
        {"v2, a group with no swap allowed",
         "0::/a\n",
         systemdHost,
         {{"/sys/fs/cgroup/a/memory.max", "268435456\n"},
          {"/sys/fs/cgroup/a/memory.current", "0\n"},
          {"/sys/fs/cgroup/a/memory.swap.max", "0\n"},
          {"/sys/fs/cgroup/a/memory.swap.current", "0\n"}},
         64 * MiB,
         256 * MiB},
        {"v2, memory.high below memory.max is the limit, and swap does not lift it",
         "0::/a\n",
         systemdHost,
         {{"/sys/fs/cgroup/a/memory.max", "536870912\n"},
          {"/sys/fs/cgroup/a/memory.high", "134217728\n"},
          {"/sys/fs/cgroup/a/memory.current", "16777216\n"},
          {"/sys/fs/cgroup/a/memory.swap.max", "max\n"},
          {"/sys/fs/cgroup/a/memory.swap.current", "0\n"}},
         1024 * MiB,
         112 * MiB},
        {"v2, memory.high alone, without memory.max",
         "0::/a\n",
         systemdHost,
         {{"/sys/fs/cgroup/a/memory.max", "max\n"},
          {"/sys/fs/cgroup/a/memory.high", "268435456\n"},
          {"/sys/fs/cgroup/a/memory.current", "0\n"}},
         64 * MiB,
         256 * MiB},
        {"v2, memory.high on the parent, its clean cache counted free",
         "0::/a/b\n",
         systemdHost,
         {{"/sys/fs/cgroup/a/b/memory.max", "max\n"},
          {"/sys/fs/cgroup/a/b/memory.current", "0\n"},
          {"/sys/fs/cgroup/a/memory.high", "134217728\n"},
          {"/sys/fs/cgroup/a/memory.current", "100663296\n"},
          {"/sys/fs/cgroup/a/memory.stat", "active_file 33554432\ninactive_file 0\n"}},
         0,
         64 * MiB},
        {"v2, a memory.max below memory.high is still the limit",
         "0::/a\n",
         systemdHost,
         {{"/sys/fs/cgroup/a/memory.max", "67108864\n"},
          {"/sys/fs/cgroup/a/memory.high", "134217728\n"},
          {"/sys/fs/cgroup/a/memory.current", "0\n"}},
         0,
         64 * MiB},
        {"v2, max everywhere",
         "0::/a\n",
         systemdHost,
         {{"/sys/fs/cgroup/a/memory.max", "max\n"}, {"/sys/fs/cgroup/a/memory.current", "1000\n"}},
         0,
         noKnownLimit},
        {"v2, files missing", "0::/a\n", systemdHost, {}, 0, noKnownLimit},
        {"v2, files unreadable",
         "0::/a\n",
         systemdHost,
         {{"/sys/fs/cgroup/a/memory.max", "12x\n"}, {"/sys/fs/cgroup/a/memory.current", "\n"}},
         0,
         noKnownLimit},
        {"v2, usage above the limit leaves nothing",
         "0::/a\n",
         systemdHost,
         {{"/sys/fs/cgroup/a/memory.max", "1048576\n"}, {"/sys/fs/cgroup/a/memory.current", "2097152\n"}},
         0,
         0},
        {"v2, the namespace root of a container",
         "0::/\n",
         containerV2,
         {{"/sys/fs/cgroup/memory.max", "268435456\n"}, {"/sys/fs/cgroup/memory.current", "16777216\n"}},
         0,
         240 * MiB},
        {"v2, a group outside the namespace looks at the mount only",
         "0::/../../other\n",
         containerV2,
         {{"/sys/fs/cgroup/memory.max", "268435456\n"}, {"/sys/fs/cgroup/memory.current", "0\n"}},
         0,
         256 * MiB},
        {"v2, escaped blank in the mount point",
         "0::/x\n",
         blankInMountPoint,
         {{"/srv/cgroup two/x/memory.max", "2097152\n"}, {"/srv/cgroup two/x/memory.current", "1048576\n"}},
         0,
         1 * MiB},
        {"v1 beside a v2 without memory",
         "9:name=systemd:/\n4:memory:/process_api/job\n1:cpu:/\n0::/\n",
         hybridHost,
         {{"/sys/fs/cgroup/memory/process_api/job/memory.limit_in_bytes", "268435456\n"},
          {"/sys/fs/cgroup/memory/process_api/job/memory.usage_in_bytes", "1048576\n"},
          {"/sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", noV1Limit},
          {"/sys/fs/cgroup/memory/process_api/memory.usage_in_bytes", "1046675456\n"},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", noV1Limit},
          {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "989237248\n"}},
         0,
         255 * MiB},
        {"v1, memsw bounds memory and swap together",
         "4:memory:/job\n",
         hybridHost,
         {{"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "268435456\n"},
          {"/sys/fs/cgroup/memory/job/memory.usage_in_bytes", "0\n"},
          {"/sys/fs/cgroup/memory/job/memory.memsw.limit_in_bytes", "301989888\n"},
          {"/sys/fs/cgroup/memory/job/memory.memsw.usage_in_bytes", "0\n"}},
         1024 * MiB,
         288 * MiB},
        {"v1, a very large limit is none",
         "4:memory:/job\n",
         hybridHost,
         {{"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", noV1Limit},
          {"/sys/fs/cgroup/memory/job/memory.usage_in_bytes", "1048576\n"}},
         0,
         noKnownLimit},
        {"v1, a container's group mounted at its own root",
         "12:memory:/docker/abc\n",
         containerV1,
         {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "536870912\n"},
          {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "268435456\n"}},
         0,
         256 * MiB},
        {"v1 named with other controllers",
         "4:cpu,memory:/job\n",
         "35 31 0:32 / /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n",
         {{"/sys/fs/cgroup/cpu,memory/job/memory.limit_in_bytes", "2097152\n"},
          {"/sys/fs/cgroup/cpu,memory/job/memory.usage_in_bytes", "0\n"}},
         0,
         2 * MiB},
        {"v2, clean file cache of both lists counts as free, dirty pages do not",
         "0::/a\n",
         systemdHost,
         {{"/sys/fs/cgroup/a/memory.max", "209715200\n"},
          {"/sys/fs/cgroup/a/memory.current", "146800640\n"},
          {"/sys/fs/cgroup/a/memory.stat",
           "anon 4194304\nfile 134217728\nactive_file 125829120\ninactive_file 8388608\nfile_dirty 2097152\n"
           "file_writeback 1048576\n"}},
         0,
         (200 - 140 + 120 + 8 - 2 - 1) * MiB},
        {"v1, the hierarchy's clean file cache of both lists counts as free",
         "4:memory:/job\n",
         hybridHost,
         {{"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "209715200\n"},
          {"/sys/fs/cgroup/memory/job/memory.usage_in_bytes", "146800640\n"},
          {"/sys/fs/cgroup/memory/job/memory.stat",
           "active_file 1048576\ntotal_active_file 125829120\ntotal_inactive_file 8388608\ntotal_dirty 3145728\n"
           "total_writeback 0\n"}},
         0,
         (200 - 140 + 120 + 8 - 3) * MiB},
        {"v2, more dirty than file pages frees nothing",
         "0::/a\n",
         systemdHost,
         {{"/sys/fs/cgroup/a/memory.max", "209715200\n"},
          {"/sys/fs/cgroup/a/memory.current", "146800640\n"},
          {"/sys/fs/cgroup/a/memory.stat", "active_file 1048576\nfile_dirty 2097152\n"}},
         0,
         60 * MiB},
        {"no memory hierarchy mounted",
         "4:memory:/job\n0::/a\n",
         "22 1 259:2 / / rw - ext4 /dev/sda rw\n",
         {},
         0,
         noKnownLimit},
    };
    for (const Case& c : cases) {
        FileReader read = [&c](const std::string& path) -> Result<std::string> {
            auto found = c.files.find(path);
            if (found == c.files.end()) return Failure{"not there", ENOENT};
            return found->second;
        };
        Result<uint64_t> headroom = controlGroupHeadroom(c.ownGroups, c.mountinfo, c.swapFree, read);
        ASSERT_TRUE(headroom.ok()) << c.name << ": " << headroom.error();
        EXPECT_EQ(headroom.value(), c.headroom) << c.name;
    }
}

// A limit that is there but cannot be read fails the whole check, even
// where another level has a figure: skipped, it would let a block through
// to the OOM killer.
TEST(MemoryHeadroom, AGroupFileThatCannotBeReadFailsTheCheck) {
    const FileReader read = [](const std::string& path) -> Result<std::string> {
        if (path == "/sys/fs/cgroup/a/memory.max")
            return Failure{"cannot read " + path + ": too many open files", EMFILE};
        if (path == "/sys/fs/cgroup/memory.max") return std::string("104857600\n");
        if (path == "/sys/fs/cgroup/memory.current") return std::string("0\n");
        return Failure{"not there", ENOENT};
    };
    Result<uint64_t> headroom =
        controlGroupHeadroom("0::/a\n", "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n", 0, read);
    ASSERT_FALSE(headroom.ok());
    EXPECT_EQ(headroom.error(), "cannot read /sys/fs/cgroup/a/memory.max: too many open files");
}

TEST(MemoryHeadroom, MeminfoGivesAvailableAndFreeSwap) {
    const std::string meminfo =
        "MemTotal:       24576000 kB\nMemFree:         1000000 kB\nMemAvailable:   24160860 kB\n"
        "SwapTotal:       2097148 kB\nSwapFree:        1048576 kB\n";
    std::optional<HostMemory> host = parseMeminfo(meminfo);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->available, uint64_t{24160860} * 1024);
    EXPECT_EQ(host->swapFree, uint64_t{1048576} * 1024);
    EXPECT_FALSE(parseMeminfo("MemTotal: 100 kB\n"));  // kernels before 3.14 have no MemAvailable
}

}  // namespace
}  // namespace loadgen
