// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

// What the admission rules read of /proc and of the control groups' files,
// for the memory headroom and the task room alike.

// A number as a control group or /proc/sys file holds it ("max", a
// newline, or anything unreadable is nothing).
std::optional<uint64_t> numberIn(const std::optional<std::string>& contents);

// The number that follows `key` and blanks on the first line of `text`
// that starts with that word, in `base`: the shape of memory.stat
// ("active_file 4096"), /proc/meminfo ("MemAvailable:   812 kB") and
// /proc/PID/status ("Uid:\t1000\t1000...", "CapEff:\t000001ffffffffff").
// Nothing where no line has the key or its value is no number.
std::optional<uint64_t> numberAfter(std::string_view text, std::string_view key, int base = 10);

// One level of a control group hierarchy above the process, as a directory.
struct GroupDirectory {
    bool v2 = false;
    std::string path;
};

// The directories from the process's own group up to the top, in every
// hierarchy that can carry `controller` ("memory", "pids"): cgroup v2's,
// and the v1 one that names it. `ownGroups` is the text of
// /proc/self/cgroup, `mountinfo` that of /proc/self/mountinfo. A group
// outside what its mount shows (a path with "..", or not under its root)
// leaves only the mount point itself to look at.
std::vector<GroupDirectory> groupDirectories(std::string_view ownGroups, std::string_view mountinfo,
                                             std::string_view controller);

}  // namespace loadgen
