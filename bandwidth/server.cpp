// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/server.h"

#include <sys/resource.h>

#include <memory>
#include <utility>

#include "bandwidth/listener.h"
#include "bandwidth/receive_loop.h"
#include "base/result.h"
#include "run/console.h"
#include "run/messages.h"
#include "run/processors.h"

namespace loadgen {

namespace {

// Every peer holds a descriptor; let the system's real limit be the limit.
void raiseOpenFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int64_t receiveLoops() { return usableProcessors(); }

}  // namespace

int64_t serverTasks() { return 1 + receiveLoops(); }

bool startServer(int64_t port, StopSignal& stop) {
    raiseOpenFilesLimit();
    Result<PortClaim> claimed = claimPort(port);
    if (!claimed.ok()) {
        printMessage(failureLine(listenErrorLabel, claimed.error()));
        return false;
    }
    PortClaim claim = std::move(claimed.value());
    auto shared = std::make_shared<ReceiverShared>();
    Result<int64_t> loops = startReceiveLoops(receiveLoops(), claim, shared);
    if (!loops.ok()) {
        printMessage(failureLine(listenErrorLabel, listenFailureText(port, loops.error())));
        return false;
    }
    claim.socket = Descriptor();  // the listeners hold the port now
    // Port 0 names the port the system chose: a client needs it.
    printMessage(serverStartedLine(listenAddressText(claim.port)));
    stop.wait();
    stopAccepting(*shared);
    return true;
}

}  // namespace loadgen
