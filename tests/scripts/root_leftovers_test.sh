#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/debian-root.sh's check that a command in a root left nothing
# running there: a process left behind fails the call with its command
# line, the command's own status comes through, and a command that leaves
# nothing passes. The root holds only the programs that run in it and
# their libraries, copied from the host, so that no Debian root is made.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: a root's mounts need root"; exit 77; }
command -v unshare >/dev/null && command -v chroot >/dev/null && command -v ldd >/dev/null ||
    { echo "skipped: needs unshare, chroot and ldd"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/proc" "$root/sys" "$root/dev"
for program in /usr/bin/env /bin/bash "$(command -v sleep)"; do
    for file in "$program" $(ldd "$program" | grep -oE '/[^ ]+'); do
        mkdir -p "$root$(dirname "$file")"
        cp -L "$file" "$root$file"
    done
done
failed=0

# A command in the root, checked for leftovers: its status and its
# standard error, all of it, as a pattern ("" for none).
expect() {  # command, status, standard error
    local status=0 err
    (source "$source/scripts/debian-root.sh" && in_root_leaving_nothing "$root" "$1") >/dev/null 2>"$work/err" || status=$?
    err=$(cat "$work/err")
    if [ "$status" -ne "$2" ] || ! [[ $err =~ ^$3$ ]]; then
        echo "'$1': status $status (expected $2), standard error: ${err:-none}"
        failed=1
    fi
}
expect 'sleep 61 & echo started' 1 'left running in the root: [0-9]+ sleep 61'
expect 'sleep 62 & sleep 63 & exit 3' 3 'left running in the root: [0-9]+ sleep 62
left running in the root: [0-9]+ sleep 63'
expect 'echo nothing left' 0 ''
expect 'exit 3' 3 ''

[ "$failed" -eq 0 ] && echo "a root's leftovers: each named with its command line, none where none was left"
exit "$failed"
