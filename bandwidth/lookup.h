// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bandwidth/address.h"
#include "base/result.h"
#include "run/stop_signal.h"

namespace loadgen {

// The addresses of `host` (the local machine when empty) with `port`, in
// the resolver's order. The system's resolver keeps its own time limits
// (resolv.conf's timeout and attempts, for each search domain: tens of
// seconds where a name server does not answer), so a name is looked up on
// a thread of its own, which the stop abandons: the failure is then
// "lookup HOST: i/o timeout", as for a connect still in flight. A failure
// is the lookup's cause, "lookup HOST: ...".
Result<std::vector<Endpoint>> lookUpHost(const std::string& host, uint16_t port, const StopSignal& stop);

}  // namespace loadgen
