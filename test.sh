#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs every test.
#   ./test.sh          the test suite on the release build
#   ./test.sh --all    also the formatting and clang-tidy checks, the tests
#                   under AddressSanitizer + UndefinedBehaviorSanitizer,
#                   under ThreadSanitizer, a bounded fuzzing run, and cross
#                   builds for arm64, armhf, s390x and riscv64 tested under
#                   qemu-user, and the container image tested under runc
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

# A cross build per architecture of cmake/architectures, its tests run under
# qemu-user; the preset is named after Debian's architecture. Where Debian
# 12 has no port (riscv64), GoogleTest is built from Debian's googletest
# sources.
source scripts/architectures.sh
cross() {  # debian-arch
    local arch=$1 triple started=$SECONDS
    triple=$(triple_of "$arch")
    ensure_packages "g++-${triple//_/-}" qemu-user googletest
    if has_debian_port "$arch"; then
        ensure_architecture "$arch"
        ensure_packages "libgtest-dev:$arch"
    fi
    suite "$arch"
    echo "$arch: built and tested under emulation in $((SECONDS - started)) s"
}

timed() {  # name command...
    local name=$1 started=$SECONDS
    shift
    "$@"
    echo "$name: $((SECONDS - started)) s"
}

timed release suite release
if [ "${1:-}" = "--all" ]; then
    timed format scripts/check-format.sh
    timed tidy scripts/check-tidy.sh
    ensure_packages clang libclang-rt-14-dev
    timed asan suite asan
    timed tsan suite tsan
    timed fuzz fuzz/run.sh "${FUZZ_SECONDS:-60}"
    for arch in $(cross_architectures); do cross "$arch"; done
    # The container image for every architecture with a static build and
    # tini, then its tests under runc.
    ensure_packages buildah skopeo umoci runc jq iproute2
    timed image packaging/container/build.sh
    timed container ctest --preset container
    timed manifests deploy/kubernetes/check.sh
fi
