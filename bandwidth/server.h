#pragma once

#include <cstdint>
#include <string>

#include "bandwidth/descriptor.h"
#include "run/stop_signal.h"

namespace loadgen {

constexpr size_t receiveBufferBytes = 65536;

struct Listener {
    Descriptor socket;  // non-blocking, listening
    std::string address;  // the bound address, for accept failures
    std::string error;  // the failure's text when there is no socket
};

// Listens on `port` of every local address: one dual-stack IPv6 socket
// where the system has IPv6, else an IPv4 one.
Listener listenTcp(int64_t port);

// Reads and discards the connection's stream until it ends or fails.
void connectionHandler(Descriptor connection);

// Accepts connections until `stop` is set, each served by its own handler.
void startServer(int64_t port, StopSignal& stop);

}  // namespace loadgen
