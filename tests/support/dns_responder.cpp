// SPDX-License-Identifier: Apache-2.0
#include "support/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace loadgen::testing {

namespace {

constexpr uint16_t typeA = 1;
constexpr uint16_t classIn = 1;
constexpr unsigned char nameError = 3;  // NXDOMAIN

uint16_t read16(const unsigned char* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

void append16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

// The question's name in lower case and where the question ends, or
// nothing for a packet this server does not understand (compression is
// not used in questions).
bool parseQuestion(const unsigned char* packet, size_t size, std::string& name, size_t& end) {
    size_t at = 12;
    name.clear();
    while (at < size && packet[at] != 0) {
        size_t length = packet[at];
        if (length > 63 || at + 1 + length >= size) return false;
        if (!name.empty()) name.push_back('.');
        for (size_t i = 0; i < length; ++i) {
            auto c = static_cast<char>(packet[at + 1 + i]);
            name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        at += 1 + length;
    }
    end = at + 1 + 4;  // the root label, then type and class
    return at < size && end <= size;
}

// An answer to `query`: the question echoed, one A record when `ipv4`
// is given and the question asks for one, NXDOMAIN when the name is not
// served at all, and no records (the name exists) otherwise.
std::string answer(const unsigned char* query, size_t questionEnd, const std::string* ipv4) {
    uint16_t type = read16(query + questionEnd - 4);
    bool withRecord = ipv4 && type == typeA;
    std::string out(reinterpret_cast<const char*>(query), questionEnd);
    // Response, authoritative, recursion desired copied, recursion available.
    out[2] = static_cast<char>(0x84 | (query[2] & 0x01));
    out[3] = static_cast<char>(0x80 | (ipv4 ? 0 : nameError));
    out[4] = 0, out[5] = 1;                   // one question
    out[6] = 0, out[7] = withRecord ? 1 : 0;  // answers
    out[8] = out[9] = out[10] = out[11] = 0;  // no authority, no additional records
    if (withRecord) {
        append16(out, 0xC00C);  // the question's name
        append16(out, typeA);
        append16(out, classIn);
        append16(out, 0), append16(out, 60);  // TTL
        append16(out, 4);
        in_addr address{};
        inet_pton(AF_INET, ipv4->c_str(), &address);
        out.append(reinterpret_cast<const char*>(&address), 4);
    }
    return out;
}

// Mounts need a mount namespace of the child's own: try one before the
// tests rely on it.
// Empty when a child can have the options' mounts, else what failed.
std::string whyNoBindMount(const SpawnOptions& options) {
    SpawnOptions probe = options;
    probe.program = "/bin/true";
    ChildResult result = runProgram({}, probe, 10s);
    if (result.exitCode == 0) return "";
    return result.err.empty() ? "status " + std::to_string(result.exitCode) : result.err;
}

}  // namespace

std::unique_ptr<DnsResponder> DnsResponder::start(std::map<std::string, std::string> ipv4ByName,
                                                  const std::string& searchDomains, std::string& whyNot,
                                                  Replies replies) {
    std::unique_ptr<DnsResponder> responder(new DnsResponder);
    responder->replies = replies;
    responder->served = std::move(ipv4ByName);
    responder->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // One address of 127/8 per test process: parallel tests never meet.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    int bindError = 0;
    for (unsigned host = static_cast<unsigned>(getpid()) % 60000, tries = 0; tries < 16; ++host, ++tries) {
        address.sin_addr.s_addr = htonl(0x7F350000u | ((host % 65000) + 256));
        if (bind(responder->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            bindError = 0;
            break;
        }
        bindError = errno;
        if (bindError != EADDRINUSE) break;
    }
    if (bindError != 0) {
        whyNot = std::string("no name server on UDP port 53 here: ") + std::strerror(bindError);
        return nullptr;
    }
    char text[INET_ADDRSTRLEN];
    responder->address = inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);

    char pattern[] = "/tmp/loadgen-dns-XXXXXX";
    if (!mkdtemp(pattern)) {
        whyNot = "no temporary directory";
        return nullptr;
    }
    responder->directory = pattern;
    std::ofstream(responder->directory + "/resolv.conf")
        << "nameserver " << responder->address << "\nsearch " << searchDomains << "\noptions timeout:2 attempts:2"
        << (replies == Replies::never ? " ndots:5" : "") << "\n";
    std::ofstream(responder->directory + "/nsswitch.conf") << "hosts: files dns\nservices: files\n";
    if (access("/etc/resolv.conf", F_OK) != 0 || access("/etc/nsswitch.conf", F_OK) != 0) {
        whyNot = "no /etc/resolv.conf or /etc/nsswitch.conf here to mount the test's own over";
        return nullptr;
    }
    if (std::string mountWhyNot = whyNoBindMount(responder->spawnOptions()); !mountWhyNot.empty()) {
        whyNot = "cannot give a child its own /etc/resolv.conf here: " + mountWhyNot;
        return nullptr;
    }
    responder->server = std::thread([raw = responder.get()] { raw->serve(); });
    return responder;
}

DnsResponder::~DnsResponder() {
    stopping = true;
    if (server.joinable()) server.join();
    if (fd >= 0) close(fd);
    if (!directory.empty()) {
        unlink((directory + "/resolv.conf").c_str());
        unlink((directory + "/nsswitch.conf").c_str());
        rmdir(directory.c_str());
    }
}

SpawnOptions DnsResponder::spawnOptions() const {
    SpawnOptions options;
    options.bindMounts = {{directory + "/resolv.conf", "/etc/resolv.conf"},
                          {directory + "/nsswitch.conf", "/etc/nsswitch.conf"}};
    return options;
}

std::vector<std::string> DnsResponder::queriedNames() const {
    std::lock_guard lock(mutex);
    return queried;
}

void DnsResponder::serve() {
    // Woken ten times a second to see whether the test is done.
    while (!stopping) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0) continue;
        unsigned char packet[512];
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        ssize_t got = recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        std::string name;
        size_t questionEnd = 0;
        if (got < 12 || !parseQuestion(packet, static_cast<size_t>(got), name, questionEnd)) continue;
        {
            std::lock_guard lock(mutex);
            queried.push_back(name);
        }
        if (replies == Replies::never) continue;
        auto found = served.find(name);
        std::string reply = answer(packet, questionEnd, found == served.end() ? nullptr : &found->second);
        sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
    }
}

}  // namespace loadgen::testing
