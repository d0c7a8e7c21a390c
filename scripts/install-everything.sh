#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs, in one go, every package that any stage of CI needs (.ci/run
# runs it before its first build), with the foreign architectures and
# their multiarch C++ runtimes. Installing a multiarch runtime makes apt
# upgrade the host's own C library to match; done in the middle of a run,
# that changed libc.a under builds that must give the same bytes twice.
# After this, .ci/run sets LOADGEN_PACKAGES_INSTALLED, and a stage asking
# ensure_packages for anything missing fails, naming it, instead of
# installing it: add it to its need in scripts/packages.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/architectures.sh

list=$(packages_of_needs $(all_needs))
read -r -d '' -a packages <<<"$list" || true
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
