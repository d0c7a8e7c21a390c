// SPDX-License-Identifier: Apache-2.0
#include "support/loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "bandwidth/endpoint.h"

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

}  // namespace loadgen::testing
