// SPDX-License-Identifier: Apache-2.0
// Every connection of the program, dialled or accepted, carries no-delay
// and keep-alive after 15 s idle, every 15 s, 9 probes, and the server's
// from the loopback its wake-up level: read back with getsockopt, from the
// client's own socket and from the server's socket taken out of the
// running program.

#include "bandwidth/socket_options.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bandwidth/dialer.h"
#include "bandwidth/receive_loop.h"
#include "support/child_process.h"
#include "support/expected_output.h"
#include "support/loopback.h"
#include "support/namespace_pair.h"
#include "support/timing.h"

namespace loadgen {
namespace {

// Reads options back one at a time and compares them with fixed values on three sockets: an
// accepted one given the options directly, a dialled one, and one copied out of a running server
// process. That last one is found by port, since the peer port of the server's end equals the
// local port of the client. A failed read gives -1, which matches none of the expected values and
// so shows up as a mismatch.
int option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(fd, level, name, &value, &length) != 0) return -1;
    return value;
}

// Uses EXPECT throughout, so one run reports every option that differs; `which` tells the sockets
// apart in the output.
void expectConnectionOptions(int fd, const std::string& which) {
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 1) << which;
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << which;
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15) << which;
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15) << which;
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), 9) << which;
}

// Reads the address as IPv4, so it fits only AF_INET sockets such as the client below. The result
// is in host byte order, as peerPort's is, so the two can be compared.
int localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// The port a socket's peer uses, for IPv4 and IPv4-mapped IPv6 peers.
int peerPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Fails for listeners, unconnected sockets and descriptors that are no sockets at all; -1 can
    // never equal a port, so the search passes over them.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

TEST(SocketOptions, ApplyingThemSetsAll) {
    testing::LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    // Reading 0 first shows that the 1 found afterwards comes from the call and not from the
    // system.
    EXPECT_EQ(option(pair.accepted, IPPROTO_TCP, TCP_NODELAY), 0);  // the kernel's default, before
    applyConnectionOptions(pair.accepted);
    expectConnectionOptions(pair.accepted, "accepted");
}

TEST(SocketOptions, ADialledConnectionCarriesThem) {
    int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = testing::loopbackAddress(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 1), 0);
    // The bind asked for port 0, so the port the kernel chose has to be read back before it can be
    // dialled.
    getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
    Result<Descriptor> dialled = dialAddress("127.0.0.1:" + std::to_string(ntohs(address.sin_port)), StopSignal());
    // No accept is needed: the kernel completes the handshake for a queued connection, and the
    // client's options stay readable once the listener is closed.
    close(listening);
    ASSERT_TRUE(dialled.ok()) << dialled.error();
    expectConnectionOptions(dialled->get(), "dialled");
}

bool pidfdsWork() {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (pidfd < 0) return false;
    close(pidfd);
    return true;
}

// The server's end of the connection whose peer is `ours`, taken out of
// the running server; -1 when there is none. It may take a receive loop a
// moment to accept it.
int serversEndOf(const testing::Child& server, int ours) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server.pid, 0));
    if (pidfd < 0) return -1;
    int found = -1;
    for (int attempt = 0; attempt < 50 && found < 0; ++attempt) {
        const std::string folder = "/proc/" + std::to_string(server.pid) + "/fd";
        DIR* fds = opendir(folder.c_str());
        if (!fds) break;
        while (dirent* entry = readdir(fds)) {
            if (entry->d_name[0] == '.') continue;
            int taken = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry->d_name), 0));
            if (taken < 0) continue;
            if (peerPort(taken) == ours && found < 0) {
                found = taken;
            } else {
                close(taken);
            }
        }
        closedir(fds);
        if (found < 0) usleep(20'000);
    }
    close(pidfd);
    return found;
}

// A stream from the loopback wakes its receive loop once its level waits;
// one from another host keeps the kernel's default of a byte.
void expectWakeUpLevel(int fd, int bytes, const std::string& which) {
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_RCVLOWAT), bytes) << which;
}

TEST(SocketOptionsEndToEnd, TheServersAcceptedConnectionCarriesThem) {
    if (geteuid() != 0) GTEST_SKIP() << "taking a descriptor out of another process needs root here";
    if (!pidfdsWork()) GTEST_SKIP() << "no pidfd_open here";
    testing::Child server({"-mode", "server", "-port", "0", "-dur", "10"});
    const int port = testing::startedServerPort(server);
    ASSERT_GT(port, 0) << server.out;
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = testing::loopbackAddress(port);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int found = serversEndOf(server, localPort(client));
    ASSERT_GE(found, 0) << "no socket of the server has our port as its peer";
    expectConnectionOptions(found, "accepted by the server");
    // The loop sets the level just after accept returns, and the descriptor
    // can be taken from that moment: under emulation the gap is seen.
    const int level = static_cast<int>(loopbackWakeBytes);
    const auto deadline = std::chrono::steady_clock::now() + testing::slack;
    while (option(found, SOL_SOCKET, SO_RCVLOWAT) != level && std::chrono::steady_clock::now() < deadline) usleep(1000);
    expectWakeUpLevel(found, level, "accepted from the loopback");
    close(found);
    close(client);
    server.sendSignal(SIGTERM);
    server.finish();
}

TEST(SocketOptionsEndToEnd, AConnectionFromAnotherHostWakesTheServerForEveryByte) {
    if (geteuid() != 0) GTEST_SKIP() << "taking a descriptor out of another process needs root here";
    if (!pidfdsWork()) GTEST_SKIP() << "no pidfd_open here";
    std::string whyNot;
    std::unique_ptr<testing::NamespacePair> hosts = testing::NamespacePair::make(whyNot);
    if (!hosts) GTEST_SKIP() << whyNot;
    std::unique_ptr<testing::Child> server =
        hosts->start(testing::NamespacePair::server, {"-mode", "server", "-port", "5001", "-dur", "10"});
    ASSERT_GT(testing::startedServerPort(*server), 0) << server->out;
    int client = hosts->connectFromClient(5001);
    ASSERT_GE(client, 0) << "no connection from the client's namespace";
    int found = serversEndOf(*server, localPort(client));
    ASSERT_GE(found, 0) << "no socket of the server has our port as its peer";
    expectConnectionOptions(found, "accepted by the server");
    expectWakeUpLevel(found, 1, "accepted from another host");
    close(found);
    close(client);
    server->sendSignal(SIGTERM);
    server->finish();
}

}  // namespace
}  // namespace loadgen
