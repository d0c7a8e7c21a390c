// SPDX-License-Identifier: Apache-2.0
#include "support/listener_group.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "support/loopback.h"

namespace loadgen::testing {

// Opens several listening sockets on one loopback port, dials peers to it and counts the
// connections waiting on each socket. Nothing here accepts, so dialled peers stay queued and can
// be counted. The port that listenerGroup hands back goes into dialPeers; settle then polls the
// summed counts, so it belongs between dialling and reading them.
std::vector<Descriptor> listenerGroup(size_t count, int backlog, int& port) {
    std::vector<Descriptor> listeners;
    port = 0;
    for (size_t i = 0; i < count; ++i) {
        Descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int on = 1;
        // Each socket needs this before its bind, the first included, or the second bind to the
        // port fails.
        setsockopt(listener.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in address = loopbackAddress(port);
        if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
        if (listen(listener.get(), backlog) != 0) break;
        socklen_t length = sizeof address;
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        // The first pass binds port 0; if the system picks 40000, later passes bind 40000 too.
        port = ntohs(address.sin_port);
        listeners.push_back(std::move(listener));
    }
    return listeners;
}

// Peers connected before a failure stay in the vector.
bool dialPeers(int port, int count, std::vector<Descriptor>& peers) {
    for (int i = 0; i < count; ++i) {
        Descriptor peer(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = loopbackAddress(port);
        if (connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        peers.push_back(std::move(peer));
    }
    return true;
}

uint32_t queuedOn(int listener) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return UINT32_MAX;
    // On a listening socket, Linux reports the accept queue's length in this field.
    return info.tcpi_unacked;
}

size_t queuedOnAll(const std::vector<Descriptor>& listeners) {
    size_t sum = 0;
    for (const Descriptor& listener : listeners) sum += queuedOn(listener.get());
    return sum;
}

// Returns silently at the deadline, so only the counts tell whether all peers arrived.
void settle(const std::vector<Descriptor>& listeners, size_t peers) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (queuedOnAll(listeners) < peers && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace loadgen::testing
