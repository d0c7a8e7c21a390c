#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# README's first lines on a brand-new Debian 12: a minbase bookworm root
# with git and ca-certificates only, this commit cloned into its /root
# (0700), and there, as a new user would run them:
#   ./run.sh -cpu 2 -dur 3, ./test.sh, packaging/build.sh package
# then that .deb installed with apt-get into a second fresh root and run.
# Each root runs in a mount and PID namespace of its own, with / a mount
# point, so that nothing it mounts or starts outlives it. Fails on a failed
# step, a failed test or a skip that is not expected on such a machine.
# The root is made once by debootstrap, from the host's Debian mirror, and
# kept as a tarball in LOADGEN_FRESH_CACHE (default
# /var/cache/loadgen/fresh-machine).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure-packages.sh
[ "$(id -u)" -eq 0 ] || { echo "fresh-machine.sh makes chroots and namespaces: run it as root" >&2; exit 1; }
ensure_packages debootstrap git tar util-linux

cache=${LOADGEN_FRESH_CACHE:-/var/cache/loadgen/fresh-machine}
base=$cache/bookworm-minbase.tar
work=$(mktemp -d -p /var/tmp loadgen-fresh-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The first Debian mirror of the host's apt sources (deb822 or one-line).
host_mirror() {
    local mirror
    mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '/^URIs:/ && $2 !~ /security/ { print $2; exit }')
    [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $2 !~ /security/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
    echo "${mirror:-http://deb.debian.org/debian}"
}

make_base() {
    [ -f "$base" ] && return 0
    mkdir -p "$cache"
    local root=$work/debootstrap
    debootstrap --variant=minbase --include=git,ca-certificates bookworm "$root" "$(host_mirror)" >"$work/debootstrap.log" 2>&1 ||
        { tail -20 "$work/debootstrap.log" >&2; return 1; }
    tar -C "$root" -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf "$root"
}

# A fresh root from the base, with the host's apt sources, as an installed
# Debian 12 has them (the release, its updates and security).
fresh_root() {  # folder
    mkdir -p "$1"
    tar -C "$1" -xf "$base"
    rm -f "$1/etc/apt/sources.list"
    cp -a /etc/apt/sources.list.d/. "$1/etc/apt/sources.list.d/" 2>/dev/null || true
    [ ! -f /etc/apt/sources.list ] || cp /etc/apt/sources.list "$1/etc/apt/sources.list"
    find "$1/etc/apt/sources.list.d" -name '*.disabled*' -delete
    cp /etc/resolv.conf "$1/etc/resolv.conf"
}

# A command in a root, as root logs in there: its own mount and PID
# namespaces, / a mount point, /proc its own, /dev and /sys the host's.
in_root() {  # folder, command
    unshare --mount --propagation private --pid --fork bash -c '
        set -e
        mount --bind "$1" "$1"
        mount -t proc proc "$1/proc"
        mount --rbind /sys "$1/sys"
        mount --rbind /dev "$1/dev"
        exec chroot "$1" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$2"' _ "$1" "$2"
}

step() {  # name, command...
    local name=$1 started=$SECONDS
    shift
    if ! "$@"; then
        echo "fresh machine: $name failed after $((SECONDS - started)) s" >&2
        return 1
    fi
    echo "fresh machine: $name: $((SECONDS - started)) s"
}

# The tests a fresh machine may skip: none but the one that holds only on a
# 32-bit address space.
expected_skips='MemoryWorker.BlockBeyondTheAddressSpaceIsOutOfRange'

test_suite() {
    in_root "$root" 'cd /root/loadgen && ./test.sh' >"$work/test.log" 2>&1 || { tail -80 "$work/test.log" >&2; return 1; }
    local skipped
    skipped=$(grep -E '\(Skipped\)$' "$work/test.log" | grep -vE "$expected_skips" || true)
    if [ -n "$skipped" ]; then
        echo "unexpected skips on a fresh machine, and why (from the tests' own output):" >&2
        echo "$skipped" >&2
        grep -hE 'Skipped|skipped' "$root"/root/loadgen/build/Testing/Temporary/LastTest*.log | sort -u | head -40 >&2
        return 1
    fi
    grep -E 'tests passed|Total Test time' "$work/test.log"
}

package_with_depends() {
    in_root "$root" 'cd /root/loadgen && packaging/build.sh package' >"$work/package.log" 2>&1 || { tail -40 "$work/package.log" >&2; return 1; }
    deb=$(ls "$root"/root/loadgen/build/package/loadgen_*.deb)
    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    grep -q 'libstdc++6 (>= ' <<<"$depends" || { echo "$deb does not depend on libstdc++6" >&2; return 1; }
}

installed_package_runs() {
    local second=$work/second out
    fresh_root "$second"
    cp "$deb" "$second/tmp/"
    in_root "$second" "apt-get install -y -qq /tmp/$(basename "$deb") >/dev/null 2>&1 || (apt-get update -qq && apt-get install -y -qq /tmp/$(basename "$deb"))" >"$work/install.log" 2>&1 ||
        { cat "$work/install.log" >&2; return 1; }
    out=$(in_root "$second" 'loadgen -cpu 1 -dur 1')
    grep -q "测试结束" <<<"$out" || { echo "the installed program printed: $out" >&2; return 1; }
    echo "installed with apt-get and ran: $(head -1 <<<"$out")"
}

root=$work/root
deb=
step "the minbase root (cached in $cache)" make_base
fresh_root "$root"
git clone -q "$PWD" "$root/root/loadgen"
chmod 0700 "$root/root"
step "./run.sh -cpu 2 -dur 3" in_root "$root" 'cd /root/loadgen && ./run.sh -cpu 2 -dur 3 >/tmp/run.out 2>&1 || { cat /tmp/run.out; exit 1; }; tail -1 /tmp/run.out'
step "./test.sh" test_suite
step "packaging/build.sh package" package_with_depends
step "the .deb installed by apt-get in a second fresh root" installed_package_runs
