#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes every release file, into dist/ (another folder with LOADGEN_DIST):
#   loadgen_<version>_<arch>.deb             the Debian package of each architecture (package presets)
#   loadgen-<version>-1.<rpm arch>.rpm       the RPM of each architecture (rpm presets)
#   loadgen-<version>-linux-<arch>.tar.gz    the static program with its files, to unpack into /usr/local
#   loadgen-<version>.oci.tar                the container image, an index over every architecture with tini
#   SHA256SUMS                               for sha256sum -c
# With architectures named (packaging/release.sh amd64 ...), only their
# packages and tarballs, without the image, whose index covers them all.
# It builds in the trees CI builds (build/package*, build/rpm*,
# build/static-*, build/container), so after CI it mostly packs. Two runs
# of one commit give the same SHA256SUMS: every timestamp in every file is
# the commit's (SOURCE_DATE_EPOCH), and modes and order are fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_needs release
source scripts/architectures.sh
source scripts/notice.sh
source scripts/static-tree.sh
source scripts/version.sh

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
version=$(loadgen_version)
dist=${LOADGEN_DIST:-dist}
rm -rf "$dist"
mkdir -p "$dist"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
host=$(host_architecture)

# A preset's package, built, copied into dist/.
preset_package() {  # preset, file pattern
    local tree=build/$1
    rm -f "$tree"/$2
    cmake --workflow --preset "$1" >"$work/$1.log" 2>&1 || { cat "$work/$1.log" >&2; return 1; }
    cp "$tree"/$2 "$dist/"
}

# The static tree's install below /usr/local, its licences, and README with
# the documents it links to (docs/, the Chinese README, CONTRIBUTING), as
# one folder loadgen-<version>-linux-<arch>/ with directories at 0755 and
# files at 0644 or 0755, packed in name order with the commit's time.
static_tarball() {  # arch
    local arch=$1 name=loadgen-$version-linux-$1
    local stage=$work/$name
    build_static_tree "$arch" "$work/static-$arch.log"
    DESTDIR=$work/install-$arch cmake --install "$(static_tree_of "$arch")" --strip >/dev/null
    mkdir -p "$stage"
    cp -a "$work/install-$arch/usr/local/." "$stage/"
    licence_tree "$(tool_for "$arch" g++)" "$version" "$stage" share
    mkdir -p "$stage/share/doc/loadgen/docs"
    cp README.md README.zh-CN.md CONTRIBUTING.md "$stage/share/doc/loadgen/"
    cp docs/*.md "$stage/share/doc/loadgen/docs/"
    find "$stage" -type d -exec chmod 0755 {} +
    find "$stage" -type f -perm /111 -exec chmod 0755 {} +
    find "$stage" -type f ! -perm /111 -exec chmod 0644 {} +
    tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --format=gnu \
        -C "$work" -cf - "$name" | gzip -9n >"$dist/$name.tar.gz"
}

architectures=("$@")
[ ${#architectures[@]} -gt 0 ] || read -ra architectures <<<"$(all_architectures)"
for arch in "${architectures[@]}"; do
    # The Debian package shares the target's C++ runtime where its
    # multiarch package installs (packaging/check.sh says more).
    if [ "$arch" != "$host" ] && has_debian_port "$arch"; then ensure_cxx_runtime_of "$arch"; fi
    preset_package "$(preset_of package "$arch")" "loadgen_*_$arch.deb"
    preset_package "$(preset_of rpm "$arch")" "loadgen-*.$(rpm_architecture_of "$arch").rpm"
    static_tarball "$arch"
done
if [ $# -eq 0 ]; then
    packaging/container/build.sh >"$work/image.log" 2>&1 || { cat "$work/image.log" >&2; exit 1; }
    cp build/container/loadgen.oci.tar "$dist/loadgen-$version.oci.tar"
fi
(cd "$dist" && sha256sum -- * >SHA256SUMS)
cat "$dist/SHA256SUMS"
