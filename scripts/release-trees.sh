#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds one architecture's release trees: its Debian package, its RPM and
# its static program (build/package[-<arch>], build/rpm[-<arch>],
# build/static-<arch>), the trees that the packaging checks, the image and
# the release then pack. CI builds each architecture's as a stage of its
# own, side by side, before the stages that pack them.
#   scripts/release-trees.sh <debian-arch>
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/build-jobs.sh
source scripts/architectures.sh
source scripts/static-tree.sh
arch=${1:?"which architecture: $(all_architectures | tr '\n' ' ')"}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for kind in package rpm; do
    logged_build "$log" packaging/build.sh "$(preset_of "$kind" "$arch")"
    echo "$(preset_of "$kind" "$arch"): built"
done
build_static_tree "$arch" "$log"
echo "static-$arch: built"
