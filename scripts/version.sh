# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts that name the release (packaging/container/build.sh,
# packaging/release.sh, packaging/release-check.sh, deploy/kubernetes/check.sh):
# the version, from the one place it is set, project() in CMakeLists.txt.
loadgen_version() {
    sed -n 's/^project(loadgen VERSION \([0-9.]*\).*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt"
}
