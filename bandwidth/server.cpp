// SPDX-License-Identifier: Apache-2.0
#include "bandwidth/server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>

#include <memory>
#include <utility>

#include "bandwidth/listener.h"
#include "bandwidth/receive_loop.h"
#include "base/descriptor.h"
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

// The descriptor table grows to this many slots before the first peer
// comes, or to the open-files limit where that is lower: 512 KiB of the
// kernel's memory (docs/design.md, rule 6, says why). Past it the table
// doubles as ever.
constexpr rlim_t descriptorTableSlots = 65536;

void growDescriptorTable(int any) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2) return;
    const rlim_t slots = std::min(limit.rlim_cur, descriptorTableSlots);
    Descriptor highest(fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(slots - 1)));
}

int64_t receiveLoops() { return usableProcessors(); }

struct EndsAccepting {
    explicit EndsAccepting(ReceiverShared& accepting) : shared(accepting) {}
    EndsAccepting(const EndsAccepting&) = delete;
    EndsAccepting& operator=(const EndsAccepting&) = delete;
    ~EndsAccepting() { stopAccepting(shared); }
    ReceiverShared& shared;
};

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
    growDescriptorTable(claim.socket.get());
    auto shared = std::make_shared<ReceiverShared>();
    Result<int64_t> loops = startReceiveLoops(receiveLoops(), claim, shared);
    if (!loops.ok()) {
        printMessage(failureLine(listenErrorLabel, listenFailureText(port, loops.error())));
        return false;
    }
    // The one end of accepting, on every way out from here: the stop, or
    // an allocation that fails for the started line.
    const EndsAccepting ends{*shared};
    claim.socket = Descriptor();  // the listeners hold the port now
    // Port 0 names the port the system chose: a client needs it.
    printMessage(serverStartedLine(listenAddressText(claim.port)));
    stop.wait();
    return true;
}

}  // namespace loadgen
