#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The presets hold each architecture of cmake/architectures once, as its
# table line has it; and the check refuses presets that do not.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
check=$top/tests/scripts/presets_check.cmake
cmake -DTOP="$top" -P "$check"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/cmake"
failures=0
refused() {  # what, sed expression on the presets
    cp "$top/cmake/architectures" "$work/cmake/architectures"
    sed -E "$2" "$top/CMakePresets.json" >"$work/CMakePresets.json"
    if cmake -DTOP="$work" -P "$check" >/dev/null 2>&1; then
        echo "the check took presets with $1" >&2
        failures=$((failures + 1))
    fi
}
refused "another triple for arm64" 's/"aarch64-linux-gnu"/"aarch64-linux-musl"/'
refused "no arch-s390x" 's/"arch-s390x"/"arch-s390"/'
refused "a second preset naming a triple" '0,/"LOADGEN_SANITIZE": ""/s//"LOADGEN_SANITIZE": "", "LOADGEN_TRIPLE": "x86_64-linux-gnu"/'
refused "a static preset of another architecture" '/"name": "static-riscv64"/,/]/s/"arch-riscv64"/"arch-s390x"/'
[ "$failures" -eq 0 ] || exit 1
echo "presets: the check refuses each broken copy"
