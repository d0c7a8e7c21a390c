// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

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

// Waits until something of this machine listens on TCP `port` (IPv4 or
// IPv6), as the kernel's socket tables show, without connecting to it: a
// peer that serves one connection only would take a probe for its one.
bool waitForListener(int port, std::chrono::milliseconds timeout);

// The peers waiting in the accept queues of `port`'s listeners, as the
// kernel's socket tables show: connected, and taken by nobody yet.
long peersQueuedOn(int port);

// Moves the calling process (its thread, which is gtest's one) into a
// network namespace of its own with loopback up: the kernel spreads peers
// over a port's listeners by a hash that differs from the host's. False,
// with the reason, where that cannot be done.
bool enterOwnNetwork(std::string& whyNot);

}  // namespace loadgen::testing
