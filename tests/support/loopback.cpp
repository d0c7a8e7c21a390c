// SPDX-License-Identifier: Apache-2.0
#include "support/loopback.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bandwidth/address.h"

namespace loadgen::testing {

sockaddr_in loopbackAddress(int port) {
    // The program's own address builder, so that tests and program agree.
    Endpoint endpoint = numericEndpoint("127.0.0.1", static_cast<uint16_t>(port)).value();
    sockaddr_in address{};
    std::memcpy(&address, &endpoint.address, sizeof address);
    return address;
}

LoopbackPair::LoopbackPair() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    // Port 0 makes bind choose a free port, so getsockname has to write the real one back into
    // `address` before the connect below can use it.
    bool listening = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     listen(listener, 1) == 0 &&
                     getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (listening) {
        dialled = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the handshake for a listening socket by itself, so this connect
        // returns before accept4 runs and one thread can make both ends.
        if (connect(dialled, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
    }
    if (listener >= 0) close(listener);
    // Keeps both ends set or both -1: a failed connect or accept leaves `accepted` at -1, and the
    // dialled end is then given up.
    if (accepted < 0 && dialled >= 0) {
        close(dialled);
        dialled = -1;
    }
}

LoopbackPair::~LoopbackPair() {
    if (dialled >= 0) close(dialled);
    if (accepted >= 0) close(accepted);
}

namespace {

// Whether a socket table of /proc/net lists a listener on `port`: the
// local address ends in ":PPPP" (hexadecimal) and the state is 0A.
// The listeners of `port` in a socket table: each one's accept queue, the
// peers that completed their handshake and that nobody took yet (the
// rx_queue of a listening socket).
std::vector<long> listenerQueues(const char* table, int port) {
    std::ifstream lines(table);
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, ":%04X", port);
    std::vector<long> queues;
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, txRx;
        fields >> slot >> local >> remote >> state >> txRx;
        // For port 5001 portHex is ":1389", which matches the end of a local address such as
        // "0100007F:1389".
        if (state != "0A" || local.size() <= 5 || local.compare(local.size() - 5, 5, portHex) != 0) continue;
        const size_t colon = txRx.find(':');
        // A field of "00000000:00000003" gives 3: the part after the colon, read as hexadecimal.
        queues.push_back(colon == std::string::npos ? 0 : std::strtol(txRx.c_str() + colon + 1, nullptr, 16));
    }
    return queues;
}

bool tableListsListener(const char* table, int port) { return !listenerQueues(table, port).empty(); }

}  // namespace

bool waitForListener(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The tables are read before the clock, so even a timeout of zero gets one look.
        if (tableListsListener("/proc/net/tcp", port) || tableListsListener("/proc/net/tcp6", port)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

long peersQueuedOn(int port) {
    long queued = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        for (long queue : listenerQueues(table, port)) queued += queue;
    }
    return queued;
}

bool enterOwnNetwork(std::string& whyNot) {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        whyNot = "a network namespace of its own needs root";
        return false;
    }
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", sizeof loopback.ifr_name - 1);
    // Made after the unshare, since a socket belongs to the namespace its thread was in, and the
    // ioctls act on that namespace's "lo".
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool up = probe >= 0 && ioctl(probe, SIOCGIFFLAGS, &loopback) == 0;
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    up = up && ioctl(probe, SIOCSIFFLAGS, &loopback) == 0;
    if (probe >= 0) close(probe);
    if (!up) whyNot = "the loopback device of a new network namespace cannot be brought up";
    return up;
}

}  // namespace loadgen::testing
