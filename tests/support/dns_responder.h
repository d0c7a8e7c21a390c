// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace loadgen::testing {

// A name server for the tests' own lookups, so that no query leaves the
// machine: it answers A queries for the names it serves and NXDOMAIN for
// every other name, on UDP port 53 of an address of its own in 127/8.
// The program reaches it in a mount namespace whose /etc/resolv.conf
// names it (with a search domain) and whose /etc/nsswitch.conf asks the
// hosts file first, then DNS.
struct DnsResponder {
    // A server that answers, or one that takes every query and never
    // answers, as an unreachable cluster name server does; the latter's
    // resolv.conf has a cluster's options too (ndots:5, so that every
    // search domain is tried first).
    enum class Replies { always, never };

    // Nothing, with the reason in `whyNot`, where no such server can run
    // here (port 53 needs privilege; the namespace needs mounts).
    // `searchDomains` is resolv.conf's search line.
    static std::unique_ptr<DnsResponder> start(std::map<std::string, std::string> ipv4ByName,
                                               const std::string& searchDomains, std::string& whyNot,
                                               Replies replies = Replies::always);
    ~DnsResponder();
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    // Spawn options that run a child against this server.
    SpawnOptions spawnOptions() const;
    // The names asked for so far, lower case, without the final dot.
    std::vector<std::string> queriedNames() const;

    std::string address;  // where it listens, port 53

private:
    DnsResponder() = default;
    void serve();

    int fd = -1;
    Replies replies = Replies::always;
    std::map<std::string, std::string> served;
    std::string directory;  // resolv.conf and nsswitch.conf
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<std::string> queried;  // guarded by mutex
    std::thread server;
};

}  // namespace loadgen::testing
