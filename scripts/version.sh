# SPDX-License-Identifier: Apache-2.0
# For the scripts that name the release: the version, from project() in CMakeLists.txt (docs/packaging.md names
# the files that repeat it and the checks that hold them to it).
loadgen_version() {
    sed -n 's/^project(loadgen VERSION \([0-9.]*\).*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt"
}
