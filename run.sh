#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds build/loadgen when needed, then runs it with the given options:
#   ./run.sh -cpu 2 -dur 10
set -euo pipefail
cd "$(dirname "$0")"
source scripts/ensure-packages.sh
ensure_packages cmake g++ make
if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLOADGEN_TESTS=OFF >/dev/null
fi
cmake --build build --target loadgen -j"$(nproc)" >/dev/null
exec build/loadgen "$@"
