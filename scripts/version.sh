# SPDX-License-Identifier: Apache-2.0
# For the scripts that name the release: the version, from project() in CMakeLists.txt (docs/packaging.md names
# the files that repeat it and the checks that hold them to it).
loadgen_version() {
    sed -n 's/^project(loadgen VERSION \([0-9.]*\).*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt"
}

# The RPM's release, from cmake/packaging.cmake.
rpm_release() {
    sed -n 's/^set(CPACK_RPM_PACKAGE_RELEASE \([0-9]*\)).*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../cmake/packaging.cmake"
}

# The file a package preset writes for an architecture: the Debian
# package (kind package) or the RPM (kind rpm) of this version. Needs
# scripts/architectures.sh sourced first.
package_file_of() {  # kind, debian-arch
    local version tree
    version=$(loadgen_version)
    tree=build/$(preset_of "$1" "$2")
    case $1 in
        package) echo "$tree/loadgen_${version}_$2.deb" ;;
        rpm) echo "$tree/loadgen-$version-$(rpm_release).$(rpm_architecture_of "$2").rpm" ;;
        *) echo "package_file_of: no package kind $1" >&2; return 1 ;;
    esac
}
