# SPDX-License-Identifier: Apache-2.0
# For run.sh and the benchmarks: brings build/loadgen up to date with
# the sources, so that no load or benchmark runs a stale binary. The
# release preset's tree, without the tests when it is new: a load needs no
# test framework, and test.sh turns them on in the same tree.
if [ ! -f build/CMakeCache.txt ]; then
    cmake --preset release -DLOADGEN_TESTS=OFF >/dev/null
fi
cmake --build build --target loadgen -j"$(nproc)" >/dev/null
