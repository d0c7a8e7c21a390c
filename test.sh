#!/usr/bin/env bash
# Builds and runs every test.
#   ./test.sh          the test suite on the release build
#   ./test.sh --all    also under AddressSanitizer + UndefinedBehaviorSanitizer,
#                   under ThreadSanitizer, and a bounded fuzzing run
# Each stage is a preset of CMakePresets.json; warnings fail the build.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/ensure-packages.sh
ensure_packages cmake g++ make googletest libgtest-dev socat

suite() {  # preset
    local preset=$1 log
    cmake --preset "$preset" >/dev/null
    log=$(mktemp)
    if ! cmake --build --preset "$preset" -j"$(nproc)" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
    ctest --preset "$preset"
}

suite release
if [ "${1:-}" = "--all" ]; then
    ensure_packages clang libclang-rt-14-dev
    suite asan
    suite tsan
    fuzz/run.sh "${FUZZ_SECONDS:-60}"
fi
