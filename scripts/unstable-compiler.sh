#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole tree, tests included, compiled by Debian unstable's g++ with
# warnings as errors (the dev preset): the compiler users will have next,
# which finds a missing include or a new warning before a release ships
# it. Compiles only; the tests run on the released compilers
# (scripts/fresh-machine.sh). In a fresh minbase sid root
# (scripts/debian-root.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/debian-root.sh
require_debian_roots unstable-compiler.sh

work=$(mktemp -d -p /var/tmp loadgen-unstable-XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
fresh_root "$root" sid "$work"
git clone -q "$PWD" "$root/root/loadgen"
# Unstable's Release file on a mirror that is not refreshed every day
# (this workplace's) is past its Valid-Until date, and apt refuses it
# without this option.
in_root "$root" "apt-get -o Acquire::Check-Valid-Until=false update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(packages_for test-build) >/dev/null" \
    >"$work/install.log" 2>&1 || { tail -20 "$work/install.log" >&2; exit 1; }
in_root "$root" 'cd /root/loadgen && g++ --version | head -1 && cmake --preset dev >/dev/null &&
    cmake --build --preset dev -j"$(nproc)" >/tmp/build.log 2>&1 || { cat /tmp/build.log; exit 1; }'
echo "unstable's compiler builds the tree without a warning"
