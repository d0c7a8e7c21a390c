#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the release: dist/ must hold a .deb, an .rpm and a static tarball
# for every architecture and the image index, and sha256sum -c must pass;
# and this machine's architecture's files, built again from nothing in a
# clean clone of the same commit at another path, must have the same
# sha256. One architecture suffices there: the cross builds take the same
# flags, timestamps and packing, and the host's is the one whose C library
# and compiler the machine can change under it. The image's two builds
# are compared by the container tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/architectures.sh
source scripts/version.sh
version=$(loadgen_version)
packaging/release.sh >/dev/null

expected=("loadgen-$version.oci.tar")
for arch in $(all_architectures); do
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
tar -xzf "dist/loadgen-$version-linux-$(host_architecture).tar.gz" -C "$unpacked" --strip-components=1
"$unpacked/bin/loadgen" -dur 0 | grep -q "测试结束" || { echo "the tarball's program does not run" >&2; exit 1; }
for named in $(sed -n 's/^ *Licence: //p' "$unpacked/share/doc/loadgen/NOTICE"); do
    test -f "$unpacked/$named" || { echo "the tarball's NOTICE names $named, which it lacks" >&2; exit 1; }
done

host=$(host_architecture)
git clone -q "$PWD" "$clone/loadgen"
(cd "$clone/loadgen" && packaging/release.sh "$host" >/dev/null)
host_files="_${version}_$host.deb|\\.$(rpm_architecture_of "$host")\\.rpm|-linux-$host.tar.gz"
here_sums=$(grep -E "($host_files)\$" dist/SHA256SUMS)
[ "$(wc -l <<<"$here_sums")" -eq 3 ] || { echo "dist/ lacks this machine's three files: $here_sums" >&2; exit 1; }
if [ "$here_sums" != "$(cat "$clone/loadgen/dist/SHA256SUMS")" ]; then
    echo "two release runs of one commit differ:" >&2
    diff <(echo "$here_sums") "$clone/loadgen/dist/SHA256SUMS" >&2
    exit 1
fi
echo "release: ${#expected[@]} files in dist/, sha256sum -c passed, and a clean clone gave the same $host files"
