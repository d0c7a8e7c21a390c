#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The program built by clang with its thread-safety analysis, warnings as
# errors (the thread-safety preset, build/thread-safety): state written
# GUARDED_BY a lock and touched without it, or a call that REQUIRES a lock
# made without it, fails the build. base/thread_annotations.h has the
# names, base/mutex.h the lock they know.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/build-jobs.sh
ensure_needs thread-safety
cmake --preset thread-safety >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
logged_build "$log" cmake --build --preset thread-safety
echo "thread-safety: every guarded access holds its lock"

# The analysis itself, on tests/thread_safety/misuses.cpp: the state used
# right compiles, and each misuse there fails for want of its lock. A
# misuse that compiles means an annotation no longer says what it should.
compile_misuse() {  # misuse number, 0 for none
    clang++ -std=c++20 -fsyntax-only -Wthread-safety -Werror -I. -DMISUSE="$1" tests/thread_safety/misuses.cpp
}
compile_misuse 0 >"$log" 2>&1 || { cat "$log" >&2; echo "thread-safety: the right use does not compile" >&2; exit 1; }
misuses=$(sed -n 's/^#.*if MISUSE == \([0-9]*\).*/\1/p' tests/thread_safety/misuses.cpp)
for misuse in $misuses; do
    if compile_misuse "$misuse" >"$log" 2>&1 || ! grep -q "requires holding" "$log"; then
        cat "$log" >&2
        echo "thread-safety: misuse $misuse of tests/thread_safety/misuses.cpp was not refused for want of its lock" >&2
        exit 1
    fi
done
echo "thread-safety: each of the $(wc -w <<<"$misuses") misuses is refused"
