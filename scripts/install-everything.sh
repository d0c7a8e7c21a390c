#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs, in one go, every package that any stage of CI needs (.ci/run
# runs it before its first build), with the foreign architectures and
# their multiarch C++ runtimes. Installing a multiarch runtime makes apt
# upgrade the host's own C library to match; done in the middle of a run,
# that changed libc.a under builds that must give the same bytes twice.
# After this, .ci/run sets LOADGEN_PACKAGES_INSTALLED, and a stage asking
# ensure_packages for anything missing fails, naming it, instead of
# installing it: add it here.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure-packages.sh
source scripts/architectures.sh

packages=(
    # test.sh: the release suite, the sanitizers, the two-host and
    # delayed-link tests, the image tests
    cmake g++ make googletest libgtest-dev socat iproute2 vde2 clang libclang-rt-14-dev qemu-user
    # .ci/stages.mk: the release trees of one architecture share objects
    ccache
    buildah skopeo umoci runc containerd jq
    # scripts/check-format.sh, scripts/check-tidy.sh
    clang-format clang-tidy
    # packaging/check.sh, packaging/release.sh, packaging/container/build.sh
    dpkg-dev file groff-base man-db lintian systemd util-linux procps perl-base devscripts coreutils binutils
    rpm rpmlint cpio tar gzip netbase base-files
    # deploy/kubernetes/check.sh
    yq nodejs npm
    # scripts/fresh-machine.sh, scripts/guest-machine.sh
    debootstrap qemu-system-x86
)
cross_packages=()
for arch in $(cross_architectures); do
    cross_packages+=("$(compiler_package_of "$arch")")
done
ensure_packages "${packages[@]}" "${cross_packages[@]}"
for arch in $(cross_architectures); do
    has_debian_port "$arch" || continue
    ensure_architecture "$arch"
    ensure_packages "libgtest-dev:$arch"
    ensure_cxx_runtime_of "$arch"
done
