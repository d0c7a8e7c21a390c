// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace loadgen::testing {

// Two hosts on one machine: network namespaces "server" and "client"
// joined by a link that carries IPv4 and IPv6 (unique-local) addresses,
// and nothing else. The link is a veth pair, or, for a delay on the way,
// two taps of vde2's switches joined by its wirefilter (this kernel has no
// netem). Everything is removed when it goes; what a killed run left
// behind is removed when the next one is made.
struct NamespacePair {
    enum Side { server, client };

    // Nothing, with the reason in `whyNot`, where namespaces (or, with a
    // delay, vde2's programs) are missing. `oneWayDelayMs` is added in each
    // direction: the round trip is twice it.
    static std::unique_ptr<NamespacePair> make(std::string& whyNot, int oneWayDelayMs = 0);
    ~NamespacePair();
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    // The hosts file that programs in the client's namespace read.
    bool writeClientHosts(const std::string& text);
    // Shapes what `side` sends to a token bucket of `megabitsPerSecond`.
    bool shape(Side side, int megabitsPerSecond);

    // A listening TCP socket of the test's own on the server's IPv4 address
    // and `port`, made inside the server's namespace; -1 when it cannot be.
    int listenInServer(int port) const;
    // A TCP connection of the test's own from inside the client's namespace
    // to the server's IPv4 address and `port`; -1 when it cannot be made.
    int connectFromClient(int port) const;

    // The program (or, with `program` set, another one) inside a namespace.
    std::unique_ptr<Child> start(Side side, const std::vector<std::string>& arguments,
                                 const std::string& program = LOADGEN_BINARY) const;
    ChildResult run(Side side, const std::vector<std::string>& arguments,
                    const std::string& program = LOADGEN_BINARY) const;

    // The namespace's file, for programs that join it themselves (a
    // container runtime), and the client's hosts file.
    std::string namespacePath(Side side) const { return "/var/run/netns/" + name(side); }
    std::string clientHostsPath() const { return "/etc/netns/" + name(client) + "/hosts"; }

    // Addresses on the link.
    static constexpr const char* serverIpv4 = "10.201.0.1";
    static constexpr const char* clientIpv4 = "10.201.0.2";
    static constexpr const char* serverIpv6 = "fd00:201::1";
    static constexpr const char* clientIpv6 = "fd00:201::2";
    // On the link's subnets, held by nobody: nothing answers there.
    static constexpr const char* deadIpv4 = "10.201.0.99";
    static constexpr const char* deadIpv6 = "fd00:201::99";

private:
    NamespacePair() = default;
    bool linkByVeth();
    bool linkThroughWirefilter(int oneWayDelayMs);
    // What `makeSocket` made, on a thread inside `side`'s namespace; -1
    // when the namespace cannot be entered.
    int socketIn(Side side, const std::function<int()>& makeSocket) const;
    std::string name(Side side) const;
    static std::string device(Side side);
    std::string tag;
    std::string vdeFolder;  // the switches' sockets and the pid files, when delayed
};

// Ends the daemons whose pid files a delayed link's folder holds (only
// processes that still run the daemon's program) and removes the folder.
// A daemon that it cannot end is named on standard error, with its pid
// and why.
void removeVdeFolder(const std::string& folder);

}  // namespace loadgen::testing
