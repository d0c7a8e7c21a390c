#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the release: packaging/release.sh here (in the trees CI built) and
# again in a clean clone of the same commit, built from nothing, must give
# the same SHA256SUMS; dist/ must hold a .deb, an .rpm and a static tarball
# for every architecture and the image index; and sha256sum -c must pass.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/architectures.sh
source scripts/version.sh
version=$(loadgen_version)
packaging/release.sh >/dev/null

expected=("loadgen-$version.oci.tar")
for arch in "$(dpkg --print-architecture)" $(cross_architectures); do
    expected+=("loadgen_${version}_$arch.deb" "loadgen-$version-1.$(rpm_architecture_of "$arch").rpm"
               "loadgen-$version-linux-$arch.tar.gz")
done
for file in "${expected[@]}"; do
    grep -q "  $file\$" dist/SHA256SUMS || { echo "dist/ lacks $file" >&2; exit 1; }
done
[ "$(wc -l <dist/SHA256SUMS)" -eq "${#expected[@]}" ] || { echo "dist/ holds more than expected:"; cat dist/SHA256SUMS; exit 1; } >&2
(cd dist && sha256sum --quiet -c SHA256SUMS)

# The tarball as a user unpacks it into /usr/local: the program runs, and
# its NOTICE names licence files that are there.
unpacked=$(mktemp -d)
clone=$(mktemp -d)
trap 'rm -rf "$unpacked" "$clone"' EXIT
tar -xzf "dist/loadgen-$version-linux-$(dpkg --print-architecture).tar.gz" -C "$unpacked" --strip-components=1
"$unpacked/bin/loadgen" -dur 0 | grep -q "测试结束" || { echo "the tarball's program does not run" >&2; exit 1; }
for named in $(sed -n 's/^ *Licence: //p' "$unpacked/share/doc/loadgen/NOTICE"); do
    test -f "$unpacked/$named" || { echo "the tarball's NOTICE names $named, which it lacks" >&2; exit 1; }
done

git clone -q "$PWD" "$clone/loadgen"
(cd "$clone/loadgen" && packaging/release.sh >/dev/null)
if ! cmp -s dist/SHA256SUMS "$clone/loadgen/dist/SHA256SUMS"; then
    echo "two release runs of one commit differ:" >&2
    diff dist/SHA256SUMS "$clone/loadgen/dist/SHA256SUMS" >&2
    exit 1
fi
echo "release: ${#expected[@]} files in dist/, sha256sum -c passed, and a clean clone gave the same SHA256SUMS"
