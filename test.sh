#!/usr/bin/env bash
# Builds and runs every test.
#   ./test.sh          the test suite on the release build
#   ./test.sh --all    also under AddressSanitizer + UndefinedBehaviorSanitizer,
#                   under ThreadSanitizer, and a bounded fuzzing run
set -euo pipefail
cd "$(dirname "$0")"
source scripts/ensure-packages.sh
ensure_packages cmake g++ make googletest libgtest-dev socat

jobs=$(( $(nproc) * 2 ))

suite() {  # build folder, extra cmake arguments...
    local folder=$1
    shift
    cmake -S . -B "$folder" -DLOADGEN_TESTS=ON "$@" >/dev/null
    if ! cmake --build "$folder" -j"$(nproc)" >"$folder/build.log" 2>&1; then
        cat "$folder/build.log" >&2
        return 1
    fi
    if grep -E "(warning|error):" "$folder/build.log" >&2; then
        echo "the build in $folder has warnings" >&2
        return 1
    fi
    (cd "$folder" && ctest -j"$jobs" --output-on-failure --timeout 300)
}

suite build -DCMAKE_BUILD_TYPE=Release -DLOADGEN_SANITIZE=
if [ "${1:-}" = "--all" ]; then
    ensure_packages clang libclang-rt-14-dev
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        suite build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOADGEN_SANITIZE=address,undefined
    TSAN_OPTIONS=halt_on_error=1 \
        suite build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOADGEN_SANITIZE=thread
    fuzz/run.sh "${FUZZ_SECONDS:-60}"
fi
