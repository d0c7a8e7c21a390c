#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs every test.
#   ./test.sh                the test suite on the release build
#   ./test.sh --all          every stage below, side by side (.ci/stages.mk),
#                            then a table of their times
#   ./test.sh --stage NAME   one stage alone:
#     format, tidy   the formatting and clang-tidy checks
#     suite          the test suite on the same tree with warnings as errors
#     asan, tsan     the suite under AddressSanitizer + UndefinedBehaviorSanitizer,
#                    and under ThreadSanitizer
#     fuzz           a bounded fuzzing run (FUZZ_SECONDS, 60 by default)
#     arm64, armhf, s390x, riscv64
#                    the cross build of that architecture, tested under qemu-user
#     image, container, manifests
#                    the container image, its tests under runc (the image and
#                    the suite's tree first), the Kubernetes manifests
# Each stage is a preset of CMakePresets.json. The plain run builds the
# release preset, which prints a warning and goes on: a user's compiler may
# be newer than the one CI pins. The suite stage builds the same tree with
# the dev preset, where a warning fails the build, as it does in every CI
# stage.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/ensure-packages.sh
source scripts/build-jobs.sh
ensure_packages cmake g++ make googletest libgtest-dev socat iproute2 netbase vde2

suite() {  # preset
    local preset=$1 log
    cmake --preset "$preset" >/dev/null
    log=$(mktemp)
    if ! cmake --build --preset "$preset" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    # A build that passed with warnings shows them: each with its context.
    if grep -q 'warning:' "$log"; then grep -v '^\[' "$log" >&2; fi
    rm -f "$log"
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
    ensure_packages "$(compiler_package_of "$arch")" qemu-user googletest
    if has_debian_port "$arch"; then
        ensure_architecture "$arch"
        ensure_packages "libgtest-dev:$arch"
    fi
    suite "$arch"
    echo "$arch: built and tested under emulation in $((SECONDS - started)) s"
}

sanitizers() {  # preset
    ensure_packages clang libclang-rt-14-dev
    suite "$1"
}

image_tools() {
    ensure_packages buildah skopeo umoci runc containerd jq iproute2
    "$@"
}

stage() {  # name
    case $1 in
        format) scripts/check-format.sh ;;
        tidy) scripts/check-tidy.sh ;;
        suite) suite dev ;;
        asan | tsan) sanitizers "$1" ;;
        fuzz) ensure_packages clang libclang-rt-14-dev && fuzz/run.sh "${FUZZ_SECONDS:-60}" ;;
        image) image_tools packaging/container/build.sh ;;
        container) image_tools ctest --preset container ;;
        manifests) deploy/kubernetes/check.sh ;;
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
    --all)
        # Stages run side by side, so their packages go in first, in one
        # apt-get: two at once would meet at dpkg's lock.
        if [ -z "${LOADGEN_PACKAGES_INSTALLED:-}" ]; then
            scripts/install-everything.sh
            export LOADGEN_PACKAGES_INSTALLED=1
        fi
        logs=build/test-all
        rm -rf "$logs"
        status=0
        make -f .ci/stages.mk -j"$(.ci/slots)" --output-sync=target --no-print-directory LOGS="$logs" test-all || status=$?
        .ci/table "$logs"
        exit "$status"
        ;;
    *) echo "usage: ./test.sh [--all | --stage NAME]" >&2; exit 2 ;;
esac
