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
