#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds build/loadgen when needed, then runs it with the given options:
#   ./run.sh -cpu 2 -dur 10
set -euo pipefail
cd "$(dirname "$0")"
source scripts/ensure-packages.sh
ensure_packages cmake g++ make
# The release preset's tree, without the tests when it is new: a load
# needs no test framework. test.sh turns them on in the same tree.
if [ ! -f build/CMakeCache.txt ]; then
    cmake --preset release -DLOADGEN_TESTS=OFF >/dev/null
fi
cmake --build build --target loadgen -j"$(nproc)" >/dev/null
exec build/loadgen "$@"
