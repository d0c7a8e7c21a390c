#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/ensure-packages.sh on hosts of several kinds, each a folder of
# its own as the whole PATH: with or without dpkg and apt-get (stubs that
# record how they were called), with or without the commands asked for.
set -euo pipefail
# Root's path installs; the others' only names. Both are run.
[ "$(id -u)" -eq 0 ] || { echo "skipped: runs the root and the unprivileged cases, so needs root"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
# A copy in the world-readable folder: nobody must be able to read the
# script, and a checkout may sit below a 0700 home.
script=$work/ensure-packages.sh
cp "$here/../../scripts/ensure-packages.sh" "$script"
chmod 644 "$script"
failures=0

# A host: a folder holding the basics and the named commands.
host() {  # name, commands...
    local bin=$work/$1
    shift
    mkdir -p "$bin"
    for tool in bash id grep "$@"; do
        case $tool in
            apt-get) printf '#!/bin/sh\necho "apt-get $*" >>"%s/calls"\n' "$bin" >"$bin/apt-get" ;;
            # dpkg knows libgtest-dev, and nothing else.
            dpkg-query) printf '#!/bin/sh\n[ "$3" = libgtest-dev ] && printf "install ok installed"; exit 0\n' >"$bin/dpkg-query" ;;
            *) ln -s "$(command -v "$tool")" "$bin/$tool" ;;
        esac
        chmod 755 "$bin/$tool" 2>/dev/null || true
    done
    chmod -R go+rX "$bin"
}

# host, user (root, nobody, or frozen: root once CI installed everything),
# packages, wanted status, wanted stderr, wanted apt-get calls
expect() {
    local bin=$work/$1 user=$2 packages=$3 status=0 err frozen=()
    [ "$user" != frozen ] || frozen=(LOADGEN_PACKAGES_INSTALLED=1)
    local run=(env -i "PATH=$bin" "${frozen[@]}" bash -c 'source "$1"; shift; ensure_packages "$@"' _ "$script")
    [ "$user" = root ] || [ "$user" = frozen ] || run=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}")
    # shellcheck disable=SC2086
    err=$("${run[@]}" $packages 2>&1 >/dev/null) || status=$?
    local calls
    calls=$(cat "$bin/calls" 2>/dev/null || true)
    rm -f "$bin/calls"
    if [ "$status" != "$4" ] || [ "$err" != "$5" ] || [ "$calls" != "$6" ]; then
        printf '%s as %s, ensure_packages %s:\n  status %s, wanted %s\n  stderr "%s"\n  wanted "%s"\n  apt-get calls "%s", wanted "%s"\n' \
            "$1" "$user" "$packages" "$status" "$4" "$err" "$5" "$calls" "$6" >&2
        failures=$((failures + 1))
    fi
}

host plain cmake g++ make                     # no dpkg, no apt-get
host plain-without-make cmake g++
host debian cmake g++ apt-get dpkg-query      # make is missing
expect plain root "cmake g++ make" 0 "" ""
# Without dpkg a library cannot be looked up: the build finds it or says so.
expect plain root "cmake libgtest-dev googletest" 0 "" ""
expect plain-without-make root "cmake g++ make" 1 \
    "missing: make (Debian's package names; install what your system calls them)" ""
expect debian root "cmake libgtest-dev" 0 "" ""
expect debian root "cmake make libgtest-dev:arm64" 0 "installing make libgtest-dev:arm64" \
    "apt-get install -y -qq make libgtest-dev:arm64"
expect debian nobody "g++ make socat" 1 \
    "missing packages: make socat; install them with: sudo apt-get install make socat" ""
# Once CI installed everything first, nothing is installed in mid-run.
expect debian frozen "cmake make" 1 \
    "missing make, after scripts/install-everything.sh installed what CI needs: add it there" ""
expect debian frozen "cmake libgtest-dev" 0 "" ""
# A cross compiler's package and its command differ in name.
expect plain root "g++-aarch64-linux-gnu" 1 \
    "missing: g++-aarch64-linux-gnu (Debian's package names; install what your system calls them)" ""
[ "$failures" -eq 0 ] || exit 1
echo "ensure_packages: every host kind answered as it should"
