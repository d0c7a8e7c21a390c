// SPDX-License-Identifier: Apache-2.0
#include "run/init_signals.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace loadgen {

namespace {

// The status a shell and a container runtime report for a death by the
// signal, which an init cannot die of.
void exitAsIfKilled(int signal) { _exit(128 + signal); }

}  // namespace

void endOnTerminationSignalsAsInit() {
    if (getpid() != 1) return;
    struct sigaction action {};
    action.sa_handler = exitAsIfKilled;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace loadgen
