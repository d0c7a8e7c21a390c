#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs every test.
#   ./test.sh                the test suite on the release build
#   ./test.sh --all          every stage below, side by side (.ci/stages.mk),
#                            then a table of their times
#   ./test.sh --stage NAME   one stage alone:
#     format, tidy   the formatting and clang-tidy checks
#     thread-safety  the program built under clang's thread-safety analysis
#     suite          the test suite on the same tree with warnings as errors
#     asan, tsan     the suite under AddressSanitizer + UndefinedBehaviorSanitizer,
#                    and under ThreadSanitizer
#     fuzz           a bounded fuzzing run (FUZZ_SECONDS, 60 by default)
#     arm64, armhf, s390x, riscv64
#                    the cross build of that architecture, tested under qemu-user
#     image, container, manifests
#                    the container image, its tests under runc (the image and
#                    the suite's tree first), the Kubernetes manifests
#     slurm          the Slurm fleet job on a cluster booted in namespaces
# Each stage is a preset of CMakePresets.json. The plain run builds the
# release preset, which prints a warning and goes on: a user's compiler may
# be newer than the one CI pins. The suite stage builds the same tree with
# the dev preset, where a warning fails the build, as it does in every CI
# stage.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
source scripts/build-jobs.sh
ensure_needs suite

suite() {  # preset
    local preset=$1 log status=0
    cmake --preset "$preset" >/dev/null
    log=$(mktemp)
    logged_build "$log" cmake --build --preset "$preset" || status=$?
    rm -f "$log"
    [ "$status" -eq 0 ] || return "$status"
    # LOADGEN_TEST_PROCESSORS (taskset's list) confines the tests to those
    # processors, as CI does for the suites it runs side by side.
    if [ -n "${LOADGEN_TEST_PROCESSORS:-}" ]; then
        taskset -c "$LOADGEN_TEST_PROCESSORS" ctest --preset "$preset"
    else
        ctest --preset "$preset"
    fi
}

# A cross build per architecture of cmake/architectures, its tests run under
# qemu-user; the preset is named after Debian's architecture. Where Debian
# 12 has no port (riscv64), GoogleTest is built from Debian's googletest
# sources.
source scripts/architectures.sh
cross() {  # debian-arch
    local arch=$1 triple started=$SECONDS
    ensure_needs emulation
    ensure_packages "$(compiler_package_of "$arch")"
    if has_debian_port "$arch"; then
        ensure_architecture "$arch"
        ensure_packages "libgtest-dev:$arch"
    fi
    suite "$arch"
    echo "$arch: built and tested under emulation in $((SECONDS - started)) s"
}

sanitizers() {  # preset
    ensure_needs sanitizers
    suite "$1"
}

image_tools() {
    ensure_needs image
    "$@"
}

stage() {  # name
    case $1 in
        format) scripts/check-format.sh ;;
        tidy) scripts/check-tidy.sh ;;
        thread-safety) scripts/check-thread-safety.sh ;;
        suite) suite dev ;;
        asan | tsan) sanitizers "$1" ;;
        fuzz) ensure_needs sanitizers && fuzz/run.sh "${FUZZ_SECONDS:-60}" ;;
        image) image_tools packaging/container/build.sh ;;
        container) image_tools ctest --preset container ;;
        manifests) deploy/kubernetes/check.sh ;;
        slurm) deploy/slurm/check.sh ;;
        *)
            if cross_architectures | grep -qx -- "$1"; then cross "$1"; else
                echo "no such stage: $1 (test.sh names them)" >&2
                return 2
            fi
            ;;
    esac
}

case ${1:-} in
    "") suite release ;;
    --stage) stage "${2:?"which stage: test.sh names them"}" ;;
    --all) exec .ci/graph test-all build/test-all ;;
    *) echo "usage: ./test.sh [--all | --stage NAME]" >&2; exit 2 ;;
esac
