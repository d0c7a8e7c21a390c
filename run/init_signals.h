// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace loadgen {

// When this process is the init of its PID namespace (PID 1: a container
// started without an init in front of it, a pod, unshare --pid --fork),
// SIGTERM, SIGINT and SIGHUP end it at once, without the summary, with
// status 128 + the signal's number: the kernel drops a signal whose action
// is the default for an init, so that the runtime's stop would otherwise do
// nothing until its grace period ran out. Anywhere else nothing changes:
// those signals keep their default action and kill the process.
void endOnTerminationSignalsAsInit();

}  // namespace loadgen
