#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The CI graph's own rules. Every step of a recipe in .ci/stages.mk runs
# inside .ci/stage, so that a step that fails fails its stage in the
# table: a copy outside it once let deb-amd64 show passed while make
# failed. And a stage that packs the static trees only uses them
# (LOADGEN_STATIC_TREES=made): it never builds a tree, which the trees'
# own stage makes, and fails with a line where that tree has no program.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "$*"; failed=1; }

# A recipe's lines start with a tab; those after a line that ends in a
# backslash continue it.
outside=$(awk '/^\t/ { if (!continued && $0 !~ /^\t\$\(stage\) /) print FILENAME ":" FNR ": " $0 }
               { continued = /\\$/ }' "$source/.ci/stages.mk")
[ -z "$outside" ] || fail "steps outside a stage:"$'\n'"$outside"

# build_static_tree in a checkout whose tree its stage made, and in one
# whose tree it did not, with a cmake that records being called.
mkdir -p "$work/bin" "$work/checkout/build/static-amd64"
printf '#!/bin/sh\necho "cmake $*" >>"%s/calls"\n' "$work" >"$work/bin/cmake"
chmod 755 "$work/bin/cmake"
use_tree() {  # checkout
    (cd "$1" && PATH=$work/bin:$PATH LOADGEN_STATIC_TREES=made bash -c \
        'source "$1/scripts/static-tree.sh" && build_static_tree amd64 /dev/null' _ "$source" 2>&1)
}
if out=$(use_tree "$work/checkout"); then
    fail "a tree without its program was taken: $out"
elif [ "$out" != "build/static-amd64 has no program: its stage made none" ]; then
    fail "a tree without its program: \"$out\""
fi
printf '#!/bin/sh\n' >"$work/checkout/build/static-amd64/loadgen"
chmod 755 "$work/checkout/build/static-amd64/loadgen"
out=$(use_tree "$work/checkout") || fail "a tree its stage made was refused: $out"
[ ! -e "$work/calls" ] || fail "a stage that only uses the tree built it: $(cat "$work/calls")"
[ "$failed" -eq 0 ] && echo "stages: every step runs in its stage; the trees' users never build them"
exit "$failed"
