#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A Debian package is never written without Depends: the script cpack runs
# on each written package (cmake/repack-deb.cmake) removes one that has
# none and fails, and keeps one that has them, repacked.
set -euo pipefail
command -v dpkg-deb >/dev/null || { echo "skipped: dpkg-deb is not installed"; exit 77; }
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A package of one file, with the control lines given.
package() {  # name, control lines
    local tree=$work/$1
    mkdir -p "$tree/DEBIAN" "$tree/usr/bin"
    printf 'Package: loadgen\nVersion: 1.0.0\nArchitecture: all\nMaintainer: m <m@example.org>\nDescription: d\n%s' "$2" \
        >"$tree/DEBIAN/control"
    printf '#!/bin/sh\n' >"$tree/usr/bin/loadgen"
    chmod 755 "$tree/usr/bin/loadgen"
    dpkg-deb --root-owner-group --build "$tree" "$work/$1.deb" >/dev/null
    rm -rf "$tree"
}

repack() {  # deb
    SOURCE_DATE_EPOCH=0 cmake -DCPACK_PACKAGE_FILES="$1" -P "$top/cmake/repack-deb.cmake" >"$work/log" 2>&1
}

package without ""
if repack "$work/without.deb"; then
    echo "a package without Depends was kept" >&2
    failures=$((failures + 1))
elif [ -e "$work/without.deb" ]; then
    echo "a package without Depends failed the build but was left on disk" >&2
    failures=$((failures + 1))
elif ! grep -q "has no Depends field" "$work/log"; then
    echo "the failure does not say why:" >&2
    cat "$work/log" >&2
    failures=$((failures + 1))
fi

package with $'Depends: libc6 (>= 2.34), libstdc++6 (>= 12)\n'
if ! repack "$work/with.deb"; then
    echo "a package with Depends was refused:" >&2
    cat "$work/log" >&2
    failures=$((failures + 1))
elif [ "$(dpkg-deb -f "$work/with.deb" Depends)" != "libc6 (>= 2.34), libstdc++6 (>= 12)" ]; then
    echo "the repacked package lost its Depends: $(dpkg-deb -f "$work/with.deb" Depends)" >&2
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "package Depends: a package without them is removed and fails the build, one with them is kept"
