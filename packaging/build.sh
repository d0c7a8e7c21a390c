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
source scripts/packages.sh
source scripts/architectures.sh
preset=${1:?"which preset: package, package-<arch>, rpm or rpm-<arch>"}
arch=${preset#*-}
[ "$arch" != "$preset" ] || arch=$(host_architecture)
[ "$(preset_of "${preset%%-*}" "$arch")" = "$preset" ] || { echo "no such preset here: $preset" >&2; exit 1; }
case $preset in
    package*) kind=deb ;;
    rpm*) kind=rpm ;;
    *) echo "not a package preset: $preset" >&2; exit 1 ;;
esac
ensure_needs build "$kind"
ensure_packages "$(compiler_package_of "$arch")"
# The Debian package shares the target's C++ runtime where its multiarch
# package installs; elsewhere the program links it in (CMakeLists.txt).
if [[ $preset == package-* ]] && has_debian_port "$arch"; then ensure_cxx_runtime_of "$arch"; fi
# An earlier version's package would be left beside this one's, and a
# step that takes "the" package of the tree would find two.
source scripts/version.sh
built=$(package_file_of "${preset%%-*}" "$arch")
rm -f "$(dirname "$built")"/loadgen_*.deb "$(dirname "$built")"/loadgen-*.rpm
cmake --workflow --preset "$preset"
[ -f "$built" ] || { echo "the $preset preset did not write $built" >&2; exit 1; }
