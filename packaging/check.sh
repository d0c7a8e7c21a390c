#!/usr/bin/env bash
# Installs into a scratch prefix, builds the Debian package and checks what
# both contain, and that the man page renders without warnings.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure-packages.sh
ensure_packages dpkg-dev groff-base man-db

cmake -S . -B build >/dev/null
cmake --build build --target loadgen -j"$(nproc)" >/dev/null
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build --prefix "$prefix" >/dev/null
# What an install holds, below its prefix; the package holds the same below /usr.
files=(bin/loadgen share/man/man1/loadgen.1 share/bash-completion/completions/loadgen)
for file in "${files[@]}"; do
    test -f "$prefix/$file" || { echo "install lacks $file" >&2; exit 1; }
done
"$prefix/bin/loadgen" -dur 0 | grep -q "测试结束"

warnings=$(groff -k -man -ww -z -Tutf8 packaging/loadgen.1 2>&1)
[ -z "$warnings" ] || { echo "$warnings" >&2; exit 1; }

rm -f build/loadgen_*.deb
(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/loadgen_*_amd64.deb)
contents=$(dpkg-deb -c "$deb")
for file in "${files[@]}"; do
    grep -q " ./usr/$file\$" <<<"$contents" || { echo "$deb lacks /usr/$file" >&2; exit 1; }
done
dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends Description | head -6
echo "packaging checks passed: $deb"
