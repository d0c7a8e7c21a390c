// SPDX-License-Identifier: Apache-2.0
#include "support/namespace_pair.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/result.h"

namespace loadgen::testing {

namespace {

using namespace std::chrono_literals;

// Builds a server and a client network namespace, links them directly or through a delaying
// filter, and runs programs or opens a listener inside them. make() first sweeps away what dead
// runs left, then adds the namespaces, the link and the addresses, in that order, because each
// step needs the one before. Names of namespaces and link folders carry the owner's pid, which is
// how a later sweep tells a leftover from a pair in use. The destructor undoes whatever part was
// made, so a failed make() needs no cleanup of its own.
const std::string prefix = "lgt";
const std::string ipCommand = "/usr/sbin/ip";
const std::string vdeSwitch = "/usr/bin/vde_switch";
const std::string wirefilter = "/usr/bin/wirefilter";
// Folders of a delayed link: /tmp/loadgen-vde-<owner pid>-<n>.
const std::string vdePrefix = "loadgen-vde-";

// Runs a tool to its end with a limit of 10 seconds; exit code 0 alone counts as success.
bool succeeds(const std::string& program, const std::vector<std::string>& arguments) {
    SpawnOptions options;
    options.program = program;
    ChildResult result = runProgram(arguments, options, 10s);
    return result.exitCode == 0;
}

bool ip(const std::vector<std::string>& arguments) { return succeeds(ipCommand, arguments); }

// The hosts file folder of a namespace, read by `ip netns exec`.
std::string configFolder(const std::string& name) { return "/etc/netns/" + name; }

// The hosts file goes first because rmdir takes only an empty folder. Results are ignored, so this
// also serves a namespace that was never made or has no hosts file.
void removeNamespace(const std::string& name) {
    unlink((configFolder(name) + "/hosts").c_str());
    rmdir(configFolder(name).c_str());
    ip({"netns", "delete", name});  // takes the veth end inside with it
}

// Signal 0 delivers nothing and only asks whether the process exists. The test for a positive pid
// matters because kill(0, 0) addresses the caller's own process group and would succeed.
bool ownerAlive(pid_t owner) { return owner > 0 && (owner == getpid() || kill(owner, 0) == 0); }

// Whether a process runs `program`: the same file, whatever its path.
// Read, /proc/<pid>/exe is the file's path from the reader's root, or,
// where the reader cannot reach it from there, its path from the top of
// the process's own mount namespace. `ip netns exec` gives each switch a
// mount namespace of its own: in a chroot the switches' program then read
// as <the chroot's folder>/usr/bin/vde_switch, and they were taken for
// other programs and left running. Followed, the link is the file itself.
Result<bool> runsProgram(pid_t pid, const std::string& program) {
    struct stat running {};
    struct stat expected {};
    if (stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) != 0) {
        if (errno == ENOENT) return false;  // a kernel thread, or a process that has ended
        return Failure{"its program cannot be read: " + std::string(strerror(errno)), errno};
    }
    if (stat(program.c_str(), &expected) != 0) {
        return Failure{program + " cannot be read: " + std::string(strerror(errno)), errno};
    }
    return running.st_dev == expected.st_dev && running.st_ino == expected.st_ino;
}

// Whether the process a pidfd holds ends within `wait`.
bool endsWithin(int pidfd, std::chrono::milliseconds wait) {
    pollfd ended{pidfd, POLLIN, 0};
    return poll(&ended, 1, static_cast<int>(wait.count())) == 1;
}

// Ends a daemon of a delayed link, named by the pid in its pid file. A
// pid file outlives a daemon that died, and its pid may since have gone
// to any other process: only a process that still runs the daemon's
// program is signalled. The pidfd holds that process, so that the pid
// cannot change hands between the look and the signal (a process that has
// not ended after the look is the one looked at). A vde_switch was once
// seen to stay after SIGTERM, asleep on a lock with SIGTERM blocked, as
// inside its handler; one still there after a second is killed. A pid
// that is gone, or that runs another program, has no daemon left to end;
// whatever else keeps one running is returned, so that no daemon is left
// behind unsaid.
Result<void> endDaemon(pid_t pid, const std::string& program) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        if (errno == ESRCH) return {};
        return Failure{"pidfd_open: " + std::string(strerror(errno)), errno};
    }
    const auto signal = [pidfd](int number) { return syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0) == 0; };
    Result<void> ended = [&]() -> Result<void> {
        Result<bool> runs = runsProgram(pid, program);
        if (endsWithin(pidfd, 0ms)) return {};  // whatever it ran, it has ended
        if (!runs.ok()) return runs.failed();
        if (!runs.value()) return {};
        if (!signal(SIGTERM)) return Failure{"SIGTERM: " + std::string(strerror(errno)), errno};
        if (endsWithin(pidfd, 1s)) return {};
        if (!signal(SIGKILL)) return Failure{"SIGKILL after SIGTERM: " + std::string(strerror(errno)), errno};
        if (endsWithin(pidfd, 1s)) return {};
        return Failure{"still running 1 s after SIGKILL"};
    }();
    close(pidfd);
    return ended;
}

// One line on the test's standard error, of `pieces`, in one write.
void report(std::initializer_list<std::string_view> pieces) {
    std::string line;
    for (std::string_view piece : pieces) line += piece;
    line += '\n';
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// Ends the daemons of a delayed link (their pid files) and removes its folder.
void removeVdeFolder(const std::string& folder) {
    for (const auto& [pidName, program] : {std::pair{"wirefilter.pid", wirefilter}, std::pair{"server.pid", vdeSwitch},
                                           std::pair{"client.pid", vdeSwitch}}) {
        const std::string pidFile = folder + "/" + pidName;
        pid_t pid = 0;
        if (std::ifstream(pidFile) >> pid && pid > 0) {
            Result<void> ended = endDaemon(pid, program);
            if (!ended.ok()) report({pidFile, ": ", program, " ", std::to_string(pid), " not ended: ", ended.error()});
        }
        unlink(pidFile.c_str());
    }
    for (const char* sockets : {"/server", "/client"}) {
        const std::string path = folder + sockets;
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.') unlink((path + "/" + entry->d_name).c_str());
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    }
    rmdir(folder.c_str());
}

namespace {

void removeVdeLeftovers() {
    DIR* dir = opendir("/tmp");
    if (!dir) return;
    // Collected first and removed after closedir, so that /tmp is not changed by this loop while
    // it is being read.
    std::vector<std::string> gone;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind(vdePrefix, 0) != 0) continue;
        // atol stops at the first character that is no digit: "loadgen-vde-1234-2" gives owner
        // 1234. Folders of this very process count as owned, so other pairs it holds stay
        // untouched.
        if (!ownerAlive(static_cast<pid_t>(std::atol(name.c_str() + vdePrefix.size())))) gone.push_back("/tmp/" + name);
    }
    closedir(dir);
    for (const std::string& folder : gone) removeVdeFolder(folder);
}

// Namespaces of earlier runs whose process is gone: "lgt<pid>s", "lgt<pid>c".
void removeLeftovers() {
    removeVdeLeftovers();
    SpawnOptions options;
    options.program = ipCommand;
    ChildResult listed = runProgram({"netns", "list"}, options, 10s);
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
        // `ip netns list` may put an id behind the name, as in "name (id: 0)"; the name ends at
        // the first space, or with the line.
        std::string name = line.substr(0, line.find(' '));
        if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 2) continue;
        // Drops the prefix and the side letter: "lgt1234n1s" leaves "1234n1", of which atol reads
        // 1234.
        pid_t owner =
            static_cast<pid_t>(std::atol(name.substr(prefix.size(), name.size() - prefix.size() - 1).c_str()));
        if (ownerAlive(owner)) continue;
        removeNamespace(name);
    }
}

}  // namespace

// The side is a single last letter, which removeLeftovers() relies on when it cuts the pid out of
// a name.
std::string NamespacePair::name(Side side) const { return tag + (side == server ? "s" : "c"); }

std::string NamespacePair::device(Side side) { return side == server ? "veth-s" : "veth-c"; }

std::unique_ptr<NamespacePair> NamespacePair::make(std::string& whyNot, int oneWayDelayMs) {
    if (geteuid() != 0 || access(ipCommand.c_str(), X_OK) != 0) {
        whyNot = "network namespaces need root and iproute2's ip";
        return nullptr;
    }
    if (oneWayDelayMs > 0 && (access(vdeSwitch.c_str(), X_OK) != 0 || access(wirefilter.c_str(), X_OK) != 0)) {
        whyNot = "a delayed link needs vde2's vde_switch and wirefilter";
        return nullptr;
    }
    removeLeftovers();
    std::unique_ptr<NamespacePair> pair(new NamespacePair);
    static int made = 0;
    // The count keeps several pairs of one process apart: pid 1234 gets "lgt1234n1", then
    // "lgt1234n2".
    pair->tag = prefix + std::to_string(getpid()) + "n" + std::to_string(++made);
    bool ready = ip({"netns", "add", pair->name(server)}) && ip({"netns", "add", pair->name(client)}) &&
                 (oneWayDelayMs > 0 ? pair->linkThroughWirefilter(oneWayDelayMs) : pair->linkByVeth());
    // After a failure the loop still goes round, but `ready` short-circuits and no further command
    // runs.
    for (Side side : {server, client}) {
        const std::string ns = pair->name(side), dev = pair->device(side);
        const char* v4 = side == server ? serverIpv4 : clientIpv4;
        const char* v6 = side == server ? serverIpv6 : clientIpv6;
        // nodad: the addresses are usable at once instead of after duplicate detection.
        ready = ready && ip({"-n", ns, "link", "set", "lo", "up"}) &&
                ip({"-n", ns, "addr", "add", std::string(v4) + "/24", "dev", dev}) &&
                ip({"-n", ns, "-6", "addr", "add", std::string(v6) + "/64", "dev", dev, "nodad"}) &&
                ip({"-n", ns, "link", "set", dev, "up"});
    }
    if (!ready) {
        whyNot = oneWayDelayMs > 0 ? "a delayed link through vde2 cannot be made here"
                                   : "network namespaces cannot be made here";
        return nullptr;  // the destructor removes what was made
    }
    return pair;
}

// One command creates both ends, each directly in its namespace, so the device names never clash
// with those of the host or of another pair.
bool NamespacePair::linkByVeth() {
    return ip({"link", "add", device(server), "netns", name(server), "type", "veth", "peer", "name", device(client),
               "netns", name(client)});
}

// A switch with a tap for each side, the two switches joined by a
// wirefilter that holds each frame `oneWayDelayMs` in each direction. Each
// switch starts inside its side's namespace, so the tap is made there under
// the veth end's name: a name in the host's namespace could meet the tap of
// a test run in another pid namespace whose id is the same.
bool NamespacePair::linkThroughWirefilter(int oneWayDelayMs) {
    static int links = 0;
    vdeFolder = "/tmp/" + vdePrefix + std::to_string(getpid()) + "-" + std::to_string(++links);
    if (mkdir(vdeFolder.c_str(), 0700) != 0) return false;
    for (Side side : {server, client}) {
        const std::string which = side == server ? "server" : "client";
        if (!ip({"netns", "exec", name(side), vdeSwitch, "--hub", "--sock", vdeFolder + "/" + which, "--tap",
                 device(side), "--daemon", "--pidfile", vdeFolder + "/" + which + ".pid"})) {
            return false;
        }
    }
    return succeeds(wirefilter,
                    {"--vde-plug", vdeFolder + "/server:" + vdeFolder + "/client", "--delay",
                     std::to_string(oneWayDelayMs), "--daemon", "--pidfile", vdeFolder + "/wirefilter.pid"});
}

NamespacePair::~NamespacePair() {
    removeNamespace(name(server));
    removeNamespace(name(client));
    if (!vdeFolder.empty()) removeVdeFolder(vdeFolder);
}

bool NamespacePair::writeClientHosts(const std::string& text) {
    const std::string folder = configFolder(name(client));
    // Results are ignored, as the folders may exist already; a folder that is really missing shows
    // up as a failed write below.
    mkdir("/etc/netns", 0755);
    mkdir(folder.c_str(), 0755);
    std::ofstream hosts(folder + "/hosts");
    hosts << text;
    // Flushed before the state is read, so that a failed write is reported instead of being lost
    // in the file's destructor.
    hosts.flush();
    return static_cast<bool>(hosts);
}

bool NamespacePair::shape(Side side, int megabitsPerSecond) {
    // A bucket of a few milliseconds' worth of bytes and a queue of 50 ms:
    // the link's rate, without bursts that a short test would see.
    const std::string rate = std::to_string(megabitsPerSecond) + "mbit";
    // Twice the bytes of one millisecond, at least 16000: 100 Mbit/s gives 100 * 1000 / 8 * 2 =
    // 25000 bytes, while 10 Mbit/s would give 2500 and gets the minimum.
    const std::string burst = std::to_string(std::max(megabitsPerSecond * 1000 / 8 * 2, 16000)) + "b";
    // "replace" lets a second call change the rate. The queue shapes what this side sends, not
    // what it receives.
    return succeeds("/usr/sbin/tc", {"-n", name(side), "qdisc", "replace", "dev", device(side), "root", "tbf", "rate",
                                     rate, "burst", burst, "latency", "50ms"});
}

namespace {

sockaddr_in serverAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, NamespacePair::serverIpv4, &address.sin_addr);
    return address;
}

}  // namespace

int NamespacePair::socketIn(Side side, const std::function<int()>& makeSocket) const {
    int made = -1;
    // A socket belongs to the namespace it was made in; a thread of its own
    // enters the namespace, so that the test's other threads stay outside.
    std::thread inside([&] {
        int ns = open(namespacePath(side).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        bool entered = setns(ns, CLONE_NEWNET) == 0;
        close(ns);
        if (entered) made = makeSocket();
    });
    inside.join();
    return made;
}

int NamespacePair::listenInServer(int port) const {
    return socketIn(server, [port] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = serverAddress(port);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 8) == 0) {
            return fd;
        }
        if (fd >= 0) close(fd);
        return -1;
    });
}

int NamespacePair::connectFromClient(int port) const {
    return socketIn(client, [port] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = serverAddress(port);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        if (fd >= 0) close(fd);
        return -1;
    });
}

std::unique_ptr<Child> NamespacePair::start(Side side, const std::vector<std::string>& arguments,
                                            const std::string& program) const {
    std::vector<std::string> command = {"netns", "exec", name(side)};
    // The program under test is started by the words of programCommand(), any other program by its
    // path alone; the arguments follow in both cases.
    if (program == LOADGEN_BINARY) {
        for (const std::string& word : programCommand()) command.push_back(word);
    } else {
        command.push_back(program);
    }
    command.insert(command.end(), arguments.begin(), arguments.end());
    SpawnOptions options;
    options.program = ipCommand;
    return std::make_unique<Child>(command, options);
}

ChildResult NamespacePair::run(Side side, const std::vector<std::string>& arguments, const std::string& program) const {
    return start(side, arguments, program)->finish();
}

}  // namespace loadgen::testing
