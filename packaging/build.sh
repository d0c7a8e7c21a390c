#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds one package preset of CMakePresets.json with the tools it needs,
# installed first where they are missing:
#   packaging/build.sh package          build/package/loadgen_<version>_amd64.deb, for /usr
#   packaging/build.sh package-arm64    (package-armhf, package-s390x, package-riscv64)
#   packaging/build.sh rpm              build/rpm/loadgen-<version>-1.x86_64.rpm (rpm-arm64, ...)
# A Debian package needs dpkg-shlibdeps (dpkg-dev) and file to compute its
# Depends; without them the build fails rather than write a package that
# depends on nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure-packages.sh
source scripts/architectures.sh
preset=${1:?"which preset: package, package-<arch>, rpm or rpm-<arch>"}
arch=${preset#*-}
[ "$arch" != "$preset" ] || arch=$(host_architecture)
[ "$(preset_of "${preset%%-*}" "$arch")" = "$preset" ] || { echo "no such preset here: $preset" >&2; exit 1; }
case $preset in
    package*) tools=(dpkg-dev file) ;;
    rpm*) tools=(rpm file) ;;
    *) echo "not a package preset: $preset" >&2; exit 1 ;;
esac
compiler=$(compiler_package_of "$arch")
ensure_packages cmake make "$compiler" "${tools[@]}"
# The Debian package shares the target's C++ runtime where its multiarch
# package installs; elsewhere the program links it in (CMakeLists.txt).
if [[ $preset == package-* ]] && has_debian_port "$arch"; then ensure_cxx_runtime_of "$arch"; fi
cmake --workflow --preset "$preset"
