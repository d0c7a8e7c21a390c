#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/processes.sh: a process is known by its pid and start time, so
# that a server that has ended and been reaped is not taken for running,
# and a pid the system has handed on since is never signalled.
set -euo pipefail
source "$(cd "$(dirname "$0")/../.." && pwd)/scripts/processes.sh"
failed=0
fail() { echo "$*"; failed=1; }

sleep 60 &
running=$!
identity=$(process_identity "$running")
[[ $identity == "$running:"[0-9]* ]] || fail "the identity of $running is \"$identity\""
still_running "$identity" || fail "a running process is taken for ended"

# The same pid with another start time: what a pid handed to a new
# process looks like. Neither running, nor signalled.
other="$running:0"
still_running "$other" && fail "a process of the same pid and another start is taken for the one named"
kill_process TERM "$other"
kill_group_of TERM "$other"
sleep 0.1
still_running "$identity" || fail "a process was signalled in another's place"

# Ended and reaped: not running, and signalling it is a no-op.
kill_process TERM "$identity"
wait "$running" 2>/dev/null || true
still_running "$identity" && fail "a reaped process is taken for running"
kill_process TERM "$identity"
kill_group_of KILL "$identity"

[ "$failed" -eq 0 ] && echo "processes: a running process is known; a reaped or reused pid is neither taken for it nor signalled"
exit "$failed"
