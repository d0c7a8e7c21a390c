// SPDX-License-Identifier: Apache-2.0
#include "support/control_group.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

std::string controllerName(Controller controller) {
    switch (controller) {
        case Controller::memory: return "memory";
        case Controller::pids: return "pids";
        case Controller::cpu: return "cpu";
    }
    return "";
}

// A CPU quota's period: 100 ms, the kernel's default.
constexpr uint64_t quotaPeriodMicroseconds = 100000;

// Where a hierarchy is mounted: the v2 one, or the v1 one with `controller`.
std::string mountPoint(bool v2, const std::string& controller) {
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
        if (!v2 && type == "cgroup" && listHolds(options, controller)) return point;
    }
    return "";
}

// The test's own v1 group of `controller`, as /proc/self/cgroup names it.
std::string ownV1Group(const std::string& controller) {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        if (listHolds(controllers, controller)) return line.substr(second + 1);
    }
    return "";
}

// A process id names a process only within its pid namespace, and test
// runs in other namespaces share the hierarchy (the suite of a chroot in
// a namespace of its own, say, beside the host's). A group's name holds
// its maker's namespace and id: two makers never meet on one name, and a
// group counts as a leftover only where its maker can be looked for.
std::string ownNamespacePrefix() {
    struct stat namespaceFile {};
    const auto id = stat("/proc/self/ns/pid", &namespaceFile) == 0 ? namespaceFile.st_ino : 0;
    return namePrefix + std::to_string(id) + "-";
}

// Groups of earlier runs of this namespace that were killed before they
// could clean up: groups of test processes that are gone. Another test
// process running beside this one (ctest runs several at once) may have its
// group empty between two runs; removing that would pull the group from
// under it. Groups of other namespaces stay: their makers cannot be seen
// from here.
void removeLeftovers(const std::string& parent) {
    const std::string ownPrefix = ownNamespacePrefix();
    DIR* folder = opendir(parent.c_str());
    if (!folder) return;
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.rfind(ownPrefix, 0) != 0) continue;
        const auto owner = static_cast<pid_t>(std::atol(name.c_str() + ownPrefix.size()));
        if (owner <= 0 || owner == getpid() || kill(owner, 0) == 0 || errno != ESRCH) continue;
        std::string path = parent;
        path.append("/").append(name);
        rmdir(path.c_str());
    }
    closedir(folder);
}

std::string uniqueName() {
    static int made = 0;
    return ownNamespacePrefix() + std::to_string(getpid()) + "-" + std::to_string(++made);
}

// The limit's files, v2 or v1, and what each takes. The memory limit comes
// first: in v1, memsw may not go below it. Swap would let a group hold
// more than its limit. Optional files are written where they exist.
struct LimitFile {
    std::string name;
    std::string value;
    bool optional;
};

std::vector<LimitFile> limitFiles(Controller controller, bool v2, uint64_t limit) {
    const std::string value = std::to_string(limit);
    if (controller == Controller::pids) return {{"pids.max", value, false}};
    if (controller == Controller::cpu) {
        const std::string quota = std::to_string(limit * quotaPeriodMicroseconds / 100);
        if (v2) return {{"cpu.max", quota + " " + std::to_string(quotaPeriodMicroseconds), false}};
        return {{"cpu.cfs_period_us", std::to_string(quotaPeriodMicroseconds), false},
                {"cpu.cfs_quota_us", quota, false}};
    }
    if (v2) return {{"memory.max", value, false}, {"memory.swap.max", "0", true}};
    return {{"memory.limit_in_bytes", value, false}, {"memory.memsw.limit_in_bytes", value, true}};
}

// A group below `parent` with its limit set; nothing where it cannot be.
std::string makeBelow(const std::string& parent, const std::vector<LimitFile>& files) {
    removeLeftovers(parent);
    std::string directory = parent + "/" + uniqueName();
    if (mkdir(directory.c_str(), 0755) != 0) return "";
    for (const LimitFile& file : files) {
        std::string path = directory + "/" + file.name;
        if (file.optional && !exists(path)) continue;
        if (!exists(path) || !writeFile(path, file.value)) {
            rmdir(directory.c_str());
            return "";
        }
    }
    return directory;
}

// A v2 group directly under the mount, where the root hands the controller
// down; nothing where it does not.
std::string makeV2(Controller controller, uint64_t limit) {
    std::string mount = mountPoint(true, "");
    if (mount.empty()) return "";
    return makeBelow(mount, limitFiles(controller, true, limit));
}

std::string makeV1(Controller controller, uint64_t limit) {
    const std::string name = controllerName(controller);
    std::string mount = mountPoint(false, name);
    if (mount.empty()) return "";
    std::string parent = mount + ownV1Group(name);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    return makeBelow(parent, limitFiles(controller, false, limit));
}

}  // namespace

std::unique_ptr<ControlGroup> ControlGroup::make(Controller controller, uint64_t limit, std::string& whyNot) {
    std::string directory = makeV2(controller, limit);
    if (directory.empty()) directory = makeV1(controller, limit);
    if (directory.empty()) {
        // Appended piece by piece: GCC 12 warns of a chain of + here on some
        // targets (-Wrestrict, a known false report).
        const std::string name = controllerName(controller);
        whyNot = "no ";
        whyNot.append(name).append(" control group can be made here (needs root and a writable ");
        whyNot.append(name).append(" controller)");
        return nullptr;
    }
    std::unique_ptr<ControlGroup> group(new ControlGroup);
    group->directory = directory;
    return group;
}

ControlGroup::~ControlGroup() {
    // The processes are gone once reaped; the kernel may take a moment more.
    for (int attempt = 0; attempt < 50 && rmdir(directory.c_str()) != 0 && errno == EBUSY; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::unique_ptr<Child> ControlGroup::start(const std::vector<std::string>& arguments) const {
    // The shell moves itself into the group, then becomes the program.
    std::string command = "echo $$ > '" + directory + "/cgroup.procs' && exec " + programShellWords();
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    SpawnOptions shell;
    shell.program = "/bin/sh";
    return std::make_unique<Child>(std::vector<std::string>{"-c", command}, shell);
}

ChildResult ControlGroup::run(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) const {
    return start(arguments)->finish(timeout);
}

ChildResult ControlGroup::runShell(const std::string& script) const {
    SpawnOptions shell;
    shell.program = "/bin/sh";
    return runProgram({"-c", "echo $$ > '" + directory + "/cgroup.procs' && " + script}, shell);
}

long ControlGroup::tasks() const {
    std::ifstream current(directory + "/pids.current");
    long count = -1;
    if (current >> count) return count;
    std::ifstream listed(directory + "/tasks");
    count = 0;
    for (std::string line; std::getline(listed, line);) ++count;
    return count;
}

}  // namespace loadgen::testing
