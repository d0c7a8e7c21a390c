// SPDX-License-Identifier: Apache-2.0
#include "support/namespace_pair.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace loadgen::testing {

namespace {

using namespace std::chrono_literals;

const std::string prefix = "lgt";
const std::string ipCommand = "/usr/sbin/ip";

bool succeeds(const std::string& program, const std::vector<std::string>& arguments) {
    SpawnOptions options;
    options.program = program;
    ChildResult result = runProgram(arguments, options, 10s);
    return result.exitCode == 0;
}

bool ip(const std::vector<std::string>& arguments) { return succeeds(ipCommand, arguments); }

// The hosts file folder of a namespace, read by `ip netns exec`.
std::string configFolder(const std::string& name) { return "/etc/netns/" + name; }

void removeNamespace(const std::string& name) {
    unlink((configFolder(name) + "/hosts").c_str());
    rmdir(configFolder(name).c_str());
    ip({"netns", "delete", name});  // takes the veth end inside with it
}

// Namespaces of earlier runs whose process is gone: "lgt<pid>s", "lgt<pid>c".
void removeLeftovers() {
    SpawnOptions options;
    options.program = ipCommand;
    ChildResult listed = runProgram({"netns", "list"}, options, 10s);
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::string name = line.substr(0, line.find(' '));
        if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 2) continue;
        pid_t owner =
            static_cast<pid_t>(std::atol(name.substr(prefix.size(), name.size() - prefix.size() - 1).c_str()));
        if (owner > 0 && (owner == getpid() || kill(owner, 0) == 0)) continue;
        removeNamespace(name);
    }
}

}  // namespace

std::string NamespacePair::name(Side side) const { return tag + (side == server ? "s" : "c"); }

std::string NamespacePair::device(Side side) { return side == server ? "veth-s" : "veth-c"; }

std::unique_ptr<NamespacePair> NamespacePair::make(std::string& whyNot) {
    if (geteuid() != 0 || access(ipCommand.c_str(), X_OK) != 0) {
        whyNot = "network namespaces need root and iproute2's ip";
        return nullptr;
    }
    removeLeftovers();
    std::unique_ptr<NamespacePair> pair(new NamespacePair);
    static int made = 0;
    pair->tag = prefix + std::to_string(getpid()) + "n" + std::to_string(++made);
    const std::string s = pair->name(server), c = pair->name(client);
    bool ready = ip({"netns", "add", s}) && ip({"netns", "add", c}) &&
                 ip({"link", "add", pair->device(server), "netns", s, "type", "veth", "peer", "name",
                     pair->device(client), "netns", c});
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
        whyNot = "network namespaces cannot be made here";
        return nullptr;  // the destructor removes what was made
    }
    return pair;
}

NamespacePair::~NamespacePair() {
    removeNamespace(name(server));
    removeNamespace(name(client));
}

bool NamespacePair::writeClientHosts(const std::string& text) {
    const std::string folder = configFolder(name(client));
    mkdir("/etc/netns", 0755);
    mkdir(folder.c_str(), 0755);
    std::ofstream hosts(folder + "/hosts");
    hosts << text;
    hosts.flush();
    return static_cast<bool>(hosts);
}

bool NamespacePair::shape(Side side, int megabitsPerSecond) {
    // A bucket of a few milliseconds' worth of bytes and a queue of 50 ms:
    // the link's rate, without bursts that a short test would see.
    const std::string rate = std::to_string(megabitsPerSecond) + "mbit";
    const std::string burst = std::to_string(std::max(megabitsPerSecond * 1000 / 8 * 2, 16000)) + "b";
    return succeeds("/usr/sbin/tc", {"-n", name(side), "qdisc", "replace", "dev", device(side), "root", "tbf", "rate",
                                     rate, "burst", burst, "latency", "50ms"});
}

std::unique_ptr<Child> NamespacePair::start(Side side, const std::vector<std::string>& arguments,
                                            const std::string& program) const {
    std::vector<std::string> command = {"netns", "exec", name(side)};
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
