#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bandwidth/descriptor.h"
#include "run/stop_signal.h"

namespace loadgen {

constexpr size_t receiveBufferBytes = 65536;

// The server's failure lines; the first is also the coordinator's when the
// server cannot be started at all.
constexpr std::string_view listenErrorLabel = "Listen error:";
constexpr std::string_view acceptErrorLabel = "Accept error:";

// Reads and discards the connection's stream until it ends or fails.
void connectionHandler(Descriptor connection);

// Listens on `port` of every local address (one dual-stack IPv6 socket
// where the system has IPv6, else an IPv4 one) and accepts connections
// until `stop` is set, each served by its own handler.
void startServer(int64_t port, StopSignal& stop);

}  // namespace loadgen
