// SPDX-License-Identifier: Apache-2.0
#include "support/loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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
    bool listening = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     listen(listener, 1) == 0 &&
                     getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (listening) {
        dialled = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(dialled, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
    }
    if (listener >= 0) close(listener);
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
bool tableListsListener(const char* table, int port) {
    std::ifstream lines(table);
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, ":%04X", port);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, portHex) == 0) return true;
    }
    return false;
}

}  // namespace

bool waitForListener(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (tableListsListener("/proc/net/tcp", port) || tableListsListener("/proc/net/tcp6", port)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace loadgen::testing
