#include "support/memory_group.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace loadgen::testing {

namespace {

const std::string namePrefix = "loadgen-test-";

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    return static_cast<bool>(file);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// True when the comma-separated `list` holds `item`.
bool listHolds(std::string_view list, std::string_view item) {
    for (;;) {
        size_t comma = list.find(',');
        if (list.substr(0, comma) == item) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// Where a hierarchy is mounted: the v2 one, or the v1 one with `memory`.
std::string mountPoint(bool v2) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream before(line.substr(0, dash)), after(line.substr(dash + 3));
        std::string id, parent, device, root, point, type, source, options;
        before >> id >> parent >> device >> root >> point;
        after >> type >> source >> options;
        if (v2 && type == "cgroup2") return point;
        if (!v2 && type == "cgroup" && listHolds(options, "memory")) return point;
    }
    return "";
}

// The test's own v1 memory group, as /proc/self/cgroup names it.
std::string ownV1MemoryGroup() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        if (listHolds(controllers, "memory")) return line.substr(second + 1);
    }
    return "";
}

// Groups of earlier runs that were killed before they could clean up.
void removeLeftovers(const std::string& parent) {
    DIR* folder = opendir(parent.c_str());
    if (!folder) return;
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.rfind(namePrefix, 0) == 0) rmdir((parent + "/" + name).c_str());
    }
    closedir(folder);
}

std::string uniqueName() {
    static int made = 0;
    return namePrefix + std::to_string(getpid()) + "-" + std::to_string(++made);
}

// A v2 group directly under the mount, where the root hands the memory
// controller down; nothing where it does not.
std::string makeV2(uint64_t limitBytes) {
    std::string mount = mountPoint(true);
    if (mount.empty()) return "";
    removeLeftovers(mount);
    std::string directory = mount + "/" + uniqueName();
    if (mkdir(directory.c_str(), 0755) != 0) return "";
    bool limited = exists(directory + "/memory.max") && writeFile(directory + "/memory.max", std::to_string(limitBytes));
    // Swap would let the group hold more than its limit.
    if (limited && exists(directory + "/memory.swap.max")) limited = writeFile(directory + "/memory.swap.max", "0");
    if (!limited) {
        rmdir(directory.c_str());
        return "";
    }
    return directory;
}

std::string makeV1(uint64_t limitBytes) {
    std::string mount = mountPoint(false);
    if (mount.empty()) return "";
    std::string parent = mount + ownV1MemoryGroup();
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    removeLeftovers(parent);
    std::string directory = parent + "/" + uniqueName();
    if (mkdir(directory.c_str(), 0755) != 0) return "";
    // The memory limit first: memsw may not go below it.
    bool limited = writeFile(directory + "/memory.limit_in_bytes", std::to_string(limitBytes));
    if (limited && exists(directory + "/memory.memsw.limit_in_bytes")) {
        limited = writeFile(directory + "/memory.memsw.limit_in_bytes", std::to_string(limitBytes));
    }
    if (!limited) {
        rmdir(directory.c_str());
        return "";
    }
    return directory;
}

}  // namespace

std::unique_ptr<MemoryGroup> MemoryGroup::make(uint64_t limitBytes, std::string& whyNot) {
    std::string directory = makeV2(limitBytes);
    if (directory.empty()) directory = makeV1(limitBytes);
    if (directory.empty()) {
        whyNot = "no memory control group can be made here (needs root and a writable memory controller)";
        return nullptr;
    }
    std::unique_ptr<MemoryGroup> group(new MemoryGroup);
    group->directory = directory;
    return group;
}

MemoryGroup::~MemoryGroup() {
    // The processes are gone once reaped; the kernel may take a moment more.
    for (int attempt = 0; attempt < 50 && rmdir(directory.c_str()) != 0 && errno == EBUSY; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ChildResult MemoryGroup::run(const std::vector<std::string>& arguments) const {
    std::string command = "echo $$ > '" + directory + "/cgroup.procs' && exec '" + LOADGEN_BINARY + "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    SpawnOptions shell;
    shell.program = "/bin/sh";
    return runProgram({"-c", command}, shell);
}

}  // namespace loadgen::testing
