// SPDX-License-Identifier: Apache-2.0
#include "support/loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loadgen::testing {

sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
