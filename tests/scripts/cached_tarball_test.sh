#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/debian-root.sh's cache of tarballs, from a cache folder that does
# not exist yet, as on a new machine: a tarball is made once, by one of
# two callers that ask at the same moment; a maker that fails, or a step
# after it that fails, leaves no tarball and says so, though the callers
# run where set -e does not hold.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LOADGEN_FRESH_CACHE=$work/cache
source "$source/scripts/debian-root.sh"
failed=0
fail() { echo "$*"; failed=1; }

# A maker that counts its calls, taking a moment so that two callers meet.
fills() {  # folder
    echo made >>"$work/calls"
    sleep 0.2
    echo content >"$1/file"
}
tarball=$debian_root_cache/one.tar
for caller in 1 2; do
    (cached_tarball "$tarball" "$work/root-$caller" fills >"$work/printed-$caller") &
done
wait
[ "$(cat "$work/printed-1")" = "$tarball" ] && [ "$(cat "$work/printed-2")" = "$tarball" ] ||
    fail "the callers were not given the tarball: $(cat "$work"/printed-*)"
[ "$(tar -xOf "$tarball" ./file 2>/dev/null)" = content ] || fail "the tarball does not hold what the maker made"
[ "$(wc -l <"$work/calls")" -eq 1 ] || fail "the maker ran $(wc -l <"$work/calls") times for one tarball"
cached_tarball "$tarball" "$work/root-3" fills >/dev/null
[ "$(wc -l <"$work/calls")" -eq 1 ] || fail "a tarball in the cache was made again"

# Failures, each called as the scripts call it: under || in a command
# substitution. The failing step is not the maker's last.
fails_inside() {  # folder
    cp "$work/no-such-file" "$1/" || return 1
    echo content >"$1/file"
}
tar_fails() {  # folder: the folder goes, so tar has nothing to pack
    rm -rf "$1"
}
for maker in fails_inside tar_fails; do
    printed=$(cached_tarball "$debian_root_cache/$maker.tar" "$work/root-$maker" "$maker" 2>/dev/null) &&
        fail "$maker: the cache reported a tarball ready: $printed"
    [ ! -e "$debian_root_cache/$maker.tar" ] || fail "$maker: a tarball was kept"
    [ ! -e "$debian_root_cache/$maker.tar.part" ] || fail "$maker: a part was left"
    [ ! -e "$work/root-$maker" ] || fail "$maker: its scratch folder was left"
done
[ "$failed" -eq 0 ] && echo "cached tarballs: made once from an empty cache, and none kept from a failed step"
exit "$failed"
