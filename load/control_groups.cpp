// SPDX-License-Identifier: Apache-2.0
#include "load/control_groups.h"

#include <algorithm>
#include <charconv>
#include <cstddef>

#include "base/text.h"

namespace loadgen {

namespace {

// Mount points write blanks and a few other bytes as \ooo.
std::string unescapeMountPath(std::string_view text) {
    std::string path;
    for (size_t i = 0; i < text.size(); ++i) {
        // The escape must read as a full three-character octal number: \040 gives 32, a blank, and
        // i += 3 with the loop's own step passes all four bytes. Otherwise the backslash is copied
        // as it stands.
        if (text[i] == '\\' && i + 3 < text.size()) {
            int value = 0;
            auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
            if (error == std::errc() && end == text.data() + i + 4) {
                path.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        path.push_back(text[i]);
    }
    return path;
}

// One entry of /proc/self/cgroup; v2 decides which filesystem type findMount looks for.
struct Hierarchy {
    bool v2 = false;
    std::string groupPath;  // the process's group, as /proc/self/cgroup names it
};

struct Mount {
    std::string root;   // the group the mount shows at its top
    std::string point;  // where it is mounted
};

// The mount of the v2 hierarchy, or of the v1 one that carries `controller`.
std::optional<Mount> findMount(std::string_view mountinfo, bool v2, std::string_view controller) {
    for (std::string_view line : lines(mountinfo)) {
        // The number of fields before the dash varies, so the filesystem type and its options are
        // counted from after it.
        size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        std::vector<std::string_view> fields = splitBy(line.substr(0, dash), ' ');
        std::vector<std::string_view> tail = splitBy(line.substr(dash + 3), ' ');
        if (fields.size() < 5 || tail.size() < 3) continue;
        if (v2 ? tail[0] != "cgroup2" : tail[0] != "cgroup") continue;
        // A v1 mount names its controllers among its options, as in "rw,memory". A cgroup2 mount
        // is taken without that test.
        if (!v2) {
            std::vector<std::string_view> options = splitBy(tail[2], ',');
            if (std::find(options.begin(), options.end(), controller) == options.end()) continue;
        }
        return Mount{unescapeMountPath(fields[3]), unescapeMountPath(fields[4])};
    }
    return std::nullopt;
}

std::vector<std::string> directoriesUp(const Mount& mount, std::string_view groupPath) {
    // A root of "/" becomes empty, so the cut below keeps the slash that starts the group path.
    // The test for a slash after the root lets "/a" cover "/a/b" but not "/ab".
    std::string_view root = mount.root == "/" ? "" : std::string_view(mount.root);
    std::string below;
    bool underRoot =
        groupPath.substr(0, root.size()) == root && (groupPath.size() == root.size() || groupPath[root.size()] == '/');
    if (underRoot && groupPath.find("/..") == std::string_view::npos) below = groupPath.substr(root.size());
    std::vector<std::string> directories;
    // With the mount at /sys/fs/cgroup and "/a/b" below it, this yields /sys/fs/cgroup/a/b, then
    // /sys/fs/cgroup/a, then /sys/fs/cgroup. A non-empty `below` starts with a slash, so rfind
    // finds one and each round shortens the path until the mount point ends it.
    for (;;) {
        while (!below.empty() && below.back() == '/') below.pop_back();
        directories.push_back(mount.point + below);
        if (below.empty()) return directories;
        below.erase(below.rfind('/'));
    }
}

// The hierarchies that can carry `controller`, from the lines of
// /proc/self/cgroup: "0::path" for v2, "N:...controller...:path" for v1.
std::vector<Hierarchy> hierarchiesOf(std::string_view ownGroups, std::string_view controller) {
    std::vector<Hierarchy> found;
    for (std::string_view line : lines(ownGroups)) {
        // Only the first two colons divide the line, so a path may hold colons itself.
        size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) continue;
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        std::string path(line.substr(second + 1));
        // The v2 line lists no controllers, so it is kept whichever one was asked for.
        if (line.substr(0, first) == "0" && controllers.empty()) {
            found.push_back({true, path});
            continue;
        }
        std::vector<std::string_view> names = splitBy(controllers, ',');
        if (std::find(names.begin(), names.end(), controller) != names.end()) found.push_back({false, path});
    }
    return found;
}

}  // namespace

std::optional<uint64_t> numberIn(const std::optional<std::string>& contents) {
    if (!contents) return std::nullopt;
    std::string_view text = *contents;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "4096\n" gives 4096, while "max", "12 34", a minus sign or a
    // number beyond 64 bits gives nothing.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<uint64_t> numberAfter(std::string_view text, std::string_view key, int base) {
    constexpr std::string_view blanks = " \t";
    for (std::string_view line : lines(text)) {
        if (!line.starts_with(key)) continue;
        std::string_view value = line.substr(key.size());
        const size_t start = value.find_first_not_of(blanks);
        // No blank after it: the key is only the front of a longer word.
        if (start == 0 || start == std::string_view::npos) continue;
        value.remove_prefix(start);
        uint64_t number = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number, base);
        // The end is tested first, since `end` may not be read there. A blank may also close the
        // number: "1000\t1000" gives 1000, but "12x" gives nothing, and the search stops at that
        // line.
        const bool wholeWord = end == value.data() + value.size() || blanks.find(*end) != std::string_view::npos;
        if (error != std::errc() || !wholeWord) return std::nullopt;
        return number;
    }
    return std::nullopt;
}

// Each hierarchy found in `ownGroups` is matched to its first fitting mount and walked upwards, so
// its directories come deepest first. One with no mount adds nothing.
std::vector<GroupDirectory> groupDirectories(std::string_view ownGroups, std::string_view mountinfo,
                                             std::string_view controller) {
    std::vector<GroupDirectory> found;
    for (const Hierarchy& hierarchy : hierarchiesOf(ownGroups, controller)) {
        std::optional<Mount> mount = findMount(mountinfo, hierarchy.v2, controller);
        if (!mount) continue;
        for (std::string& path : directoriesUp(*mount, hierarchy.groupPath))
            found.push_back({hierarchy.v2, std::move(path)});
    }
    return found;
}

}  // namespace loadgen
