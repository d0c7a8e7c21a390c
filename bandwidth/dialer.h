// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "bandwidth/address.h"
#include "base/descriptor.h"
#include "base/result.h"
#include "run/stop_signal.h"

namespace loadgen {

// The delay before the other address family joins the race.
constexpr std::chrono::milliseconds fallbackDelay{300};

// Connects to the first endpoint that answers. Endpoints of the first
// one's family are tried one after another; those of the other family
// start alongside once the first family has failed or `fallbackDelay` has
// passed without a connection. The error reported is the first family's.
// A connect still in flight when `stop` is set is given up: the run's
// deadline has passed, and the failure is an i/o timeout. The connection
// is non-blocking, with the connection options set; a failure is the text
// of the Dial error line.
Result<Descriptor> dialEndpoints(const std::vector<Endpoint>& endpoints, const StopSignal& stop);

// Resolves "host:port" (a host name, an IPv4 address, an IPv6 address in
// brackets or nothing for the local machine) and dials it.
Result<Descriptor> dialAddress(std::string_view addr, const StopSignal& stop);

}  // namespace loadgen
