// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace loadgen::testing {

// The IPv4 loopback address with `port`, ready for bind or connect.
sockaddr_in loopbackAddress(int port);

// A TCP connection on 127.0.0.1: the end that dialled and the end that
// was accepted. Both -1 when it could not be made.
struct LoopbackPair {
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    int dialled = -1;
    int accepted = -1;
};

}  // namespace loadgen::testing
