# SPDX-License-Identifier: Apache-2.0
# Sourced by the benchmarks: brings build/loadgen up to date with the
# sources (a release build), so that no benchmark measures a stale binary.
if [ ! -f build/CMakeCache.txt ]; then
    cmake --preset release -DLOADGEN_TESTS=OFF >/dev/null
fi
cmake --build build --target loadgen -j"$(nproc)" >/dev/null
