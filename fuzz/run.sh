#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the option parser fuzzer with clang and runs it for a bounded time
# (seconds, default 60) from the committed seed corpus. Fails on any crash
# or broken invariant.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz -DLOADGEN_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz >/dev/null
log=build/fuzz/fuzz.log
status=0
ctest --preset fuzz >"$log" 2>&1 || status=$?
grep -E "stat::|Done [0-9]+ runs|tests (passed|failed)" "$log" || true
if [ "$status" -ne 0 ]; then
    tail -60 "$log" >&2
    exit 1
fi
