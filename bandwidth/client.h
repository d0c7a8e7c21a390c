#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "run/stop_signal.h"

namespace loadgen {

constexpr size_t sendBufferBytes = 65536;

// Sends all `size` bytes, going on through partial sends. Returns 0, or the
// error number of the send that failed. A closed peer is an error (EPIPE),
// never a signal.
int sendAll(int fd, const char* data, size_t size);

// Mebibytes per second over `nanoseconds`; 0 when nothing was sent.
double sendRate(int64_t sentBytes, int64_t nanoseconds);

std::string rateText(double mebibytesPerSecond);

// Streams zero bytes to `addr` until `stop` is set, then prints the rate.
void startClient(const std::string& addr, StopSignal& stop);

}  // namespace loadgen
