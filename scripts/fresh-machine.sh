#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# README's first lines on a brand-new Debian of each release named
# (default: bookworm and trixie, Debian 12 and 13): a minbase root with git
# and ca-certificates only, this commit cloned into its /root (0700), and
# there, as a new user would run them:
#   ./run.sh -cpu 2 -dur 3, ./test.sh, packaging/build.sh package
# then that .deb installed with apt-get into a second fresh root of the
# same release and run. Where an older release ran too, its .deb is also
# installed into a fresh root of each later one: a user who upgrades the
# system and keeps the package. Fails on a failed step, a compiler warning,
# a failed test, a skip that is not expected on such a machine, or a
# process that a step left running in its root.
#   scripts/fresh-machine.sh [release...]
#   scripts/fresh-machine.sh --upgrade older newer
# The second form is that last step alone, with the older release's .deb
# of an earlier run: CI runs each release as a stage of its own and this
# after the older one. Each release's .deb is kept in LOADGEN_FRESH_DEBS
# (<release>.deb) where that is set, else only for the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/debian-root.sh
require_debian_roots fresh-machine.sh
upgrade=
if [ "${1:-}" = --upgrade ]; then
    upgrade=${2:?"--upgrade older newer"}
    shift 2
    [ $# -eq 1 ] || { echo "--upgrade older newer" >&2; exit 2; }
fi
releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)

work=$(mktemp -d -p /var/tmp loadgen-fresh-XXXXXX)
trap 'rm -rf "$work"' EXIT
debs=${LOADGEN_FRESH_DEBS:-$work}
mkdir -p "$debs"

step() {  # name, command...
    local name=$1 started=$SECONDS
    shift
    if ! "$@"; then
        echo "fresh $release: $name failed after $((SECONDS - started)) s" >&2
        return 1
    fi
    echo "fresh $release: $name: $((SECONDS - started)) s"
}

# The tests a fresh machine may skip: none but the one that holds only on a
# 32-bit address space.
expected_skips='MemoryWorker.BlockBeyondTheAddressSpaceIsOutOfRange'

# A failed test's output is printed where it failed, among the lines of the
# tests that passed around it: those go, so that its output shows however
# early it came. The whole log is kept beside the .debs, since the root
# that holds the tests' own logs goes with the run.
failed_suite() {  # log
    grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$1" | tail -300 >&2
    if [ "$debs" != "$work" ]; then
        cp "$1" "$debs/"
        echo "the whole log: $debs/$(basename "$1")" >&2
    fi
}

test_suite() {
    local log=$work/$release-test.log skipped
    in_root_leaving_nothing "$root" 'cd /root/loadgen && ./test.sh' >"$log" 2>&1 || { failed_suite "$log"; return 1; }
    # The release build goes on after a warning; a fresh machine's compiler
    # must give none.
    if grep -E 'warning:' "$log" >&2; then echo "the build on $release warned" >&2; return 1; fi
    skipped=$(grep -E '\(Skipped\)$' "$log" | grep -vE "$expected_skips" || true)
    if [ -n "$skipped" ]; then
        echo "unexpected skips on a fresh machine, and why (from the tests' own output):" >&2
        echo "$skipped" >&2
        grep -hE 'Skipped|skipped' "$root"/root/loadgen/build/Testing/Temporary/LastTest*.log | sort -u | head -40 >&2
        return 1
    fi
    grep -E 'tests passed|Total Test time' "$log"
}

package_with_depends() {
    local log=$work/$release-package.log depends
    in_root_leaving_nothing "$root" 'cd /root/loadgen && packaging/build.sh package' >"$log" 2>&1 || { tail -40 "$log" >&2; return 1; }
    deb=$(ls "$root"/root/loadgen/build/package/loadgen_*.deb)
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    grep -q 'libstdc++6 (>= ' <<<"$depends" || { echo "$deb does not depend on libstdc++6" >&2; return 1; }
    cp "$deb" "$debs/$release.deb"
}

installed_package_runs() {  # .deb, release of the root
    local second=$work/second-$2 out deb_name
    deb_name=$(basename "$1")
    rm -rf "$second"
    fresh_root "$second" "$2" "$work"
    cp "$1" "$second/tmp/"
    in_root_leaving_nothing "$second" "apt-get install -y -qq /tmp/$deb_name >/dev/null 2>&1 || (apt-get update -qq && apt-get install -y -qq /tmp/$deb_name)" >"$work/install.log" 2>&1 ||
        { cat "$work/install.log" >&2; return 1; }
    out=$(in_root_leaving_nothing "$second" 'loadgen -cpu 1 -dur 1') || return 1
    grep -q "测试结束" <<<"$out" || { echo "the installed program printed: $out" >&2; return 1; }
    echo "installed with apt-get and ran: $(head -1 <<<"$out")"
    rm -rf "$second"
}

base_of() { debian_root_tarball "$1" "$work" >/dev/null; }

if [ -n "$upgrade" ]; then
    release=${releases[0]}
    [ -f "$debs/$upgrade.deb" ] || { echo "no $upgrade .deb in $debs: run scripts/fresh-machine.sh $upgrade first" >&2; exit 1; }
    step "the $upgrade .deb installed by apt-get in a fresh $release root" installed_package_runs "$debs/$upgrade.deb" "$release"
    exit 0
fi

ran=()
for release in "${releases[@]}"; do
    root=$work/root-$release
    deb=
    step "the minbase root (cached in $debian_root_cache)" base_of "$release"
    fresh_root "$root" "$release" "$work"
    git clone -q "$PWD" "$root/root/loadgen"
    chmod 0700 "$root/root"
    step "./run.sh -cpu 2 -dur 3" in_root_leaving_nothing "$root" 'cd /root/loadgen && ./run.sh -cpu 2 -dur 3 >/tmp/run.out 2>&1 || { cat /tmp/run.out; exit 1; }; tail -1 /tmp/run.out'
    step "./test.sh" test_suite
    step "packaging/build.sh package" package_with_depends
    step "the .deb installed by apt-get in a second fresh root" installed_package_runs "$deb" "$release"
    for older in "${ran[@]}"; do
        step "the $older .deb installed by apt-get in a fresh $release root" installed_package_runs "$debs/$older.deb" "$release"
    done
    rm -rf "$root"
    ran+=("$release")
done
