#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs every test.
#   ./test.sh          the test suite on the release build
#   ./test.sh --all    also the formatting and clang-tidy checks, the tests
#                   under AddressSanitizer + UndefinedBehaviorSanitizer,
#                   under ThreadSanitizer, a bounded fuzzing run, and cross
#                   builds for arm64, armhf, s390x and riscv64 tested under
#                   qemu-user, and the container image tested under runc
# Each stage is a preset of CMakePresets.json. The plain run builds the
# release preset, which prints a warning and goes on: a user's compiler may
# be newer than the one CI pins. --all builds the same tree with the dev
# preset, where a warning fails the build, as it does in every CI stage.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/ensure-packages.sh
ensure_packages cmake g++ make googletest libgtest-dev socat iproute2 netbase vde2

suite() {  # preset
    local preset=$1 log
    cmake --preset "$preset" >/dev/null
    log=$(mktemp)
    if ! cmake --build --preset "$preset" -j"$(nproc)" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    # A build that passed with warnings shows them: each with its context.
    if grep -q 'warning:' "$log"; then grep -v '^\[' "$log" >&2; fi
    rm -f "$log"
    ctest --preset "$preset"
}

# A cross build per architecture of cmake/architectures, its tests run under
# qemu-user; the preset is named after Debian's architecture. Where Debian
# 12 has no port (riscv64), GoogleTest is built from Debian's googletest
# sources.
source scripts/architectures.sh
cross() {  # debian-arch
    local arch=$1 triple started=$SECONDS
    ensure_packages "$(compiler_package_of "$arch")" qemu-user googletest
    if has_debian_port "$arch"; then
        ensure_architecture "$arch"
        ensure_packages "libgtest-dev:$arch"
    fi
    suite "$arch"
    echo "$arch: built and tested under emulation in $((SECONDS - started)) s"
}

stage_times=()
timed() {  # name command...
    local name=$1 started=$SECONDS
    shift
    "$@"
    stage_times+=("$(printf '%-10s %5d s' "$name" $((SECONDS - started)))")
    echo "$name: $((SECONDS - started)) s"
}

if [ "${1:-}" = "--all" ]; then
    # The quick checks first: a formatting slip fails in seconds, not
    # after the whole release suite.
    timed format scripts/check-format.sh
    timed tidy scripts/check-tidy.sh
fi
if [ "${1:-}" = "--all" ]; then timed release suite dev; else timed release suite release; fi
if [ "${1:-}" = "--all" ]; then
    ensure_packages clang libclang-rt-14-dev
    timed asan suite asan
    timed tsan suite tsan
    timed fuzz fuzz/run.sh "${FUZZ_SECONDS:-60}"
    for arch in $(cross_architectures); do timed "$arch" cross "$arch"; done
    # The container image for every architecture with a static build and
    # tini, then its tests under runc.
    ensure_packages buildah skopeo umoci runc containerd jq iproute2
    timed image packaging/container/build.sh
    timed container ctest --preset container
    timed manifests deploy/kubernetes/check.sh
fi
printf 'stage times:\n'
printf '  %s\n' "${stage_times[@]}"
