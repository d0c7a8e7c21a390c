#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/packages.sh is the one list of the packages the scripts need:
# each need it names has packages and is one install-everything.sh
# installs, every need a script asks for is on the list, and no script
# names a package of its own to ensure_packages (only those that follow
# from an architecture, through a variable or a function of
# scripts/architectures.sh).
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
source "$source/scripts/packages.sh"
failed=0
fail() { echo "$*"; failed=1; }

for need in $(all_needs); do
    list=$(packages_for "$need") || { fail "all_needs names $need, which packages_for does not know"; continue; }
    [ -n "$list" ] || fail "the need $need has no packages"
done
# Each need of the list, as its case label reads.
for need in $(sed -n 's/^        \([a-z-]*\)) echo.*/\1/p' "$source/scripts/packages.sh"); do
    grep -qw -- "$need" <<<"$(all_needs)" || fail "$need is on the list but not in all_needs: install-everything.sh would leave it out"
done
err=$(packages_for no-such-need 2>&1 >/dev/null) && fail "packages_for accepted a need it does not have"
grep -q "no need called no-such-need" <<<"$err" || fail "packages_for's refusal does not name the need: $err"
ensure_needs no-such-need 2>/dev/null && fail "ensure_needs accepted a need it does not have"

# Every script of the tree that asks for packages.
scripts=$(cd "$source" && grep -rlE 'ensure_(packages|needs)|packages_for' --include='*.sh' --include='*.mk' . .ci |
    grep -vE '^\./(build|\.git)/|^\./tests/scripts/|^\./scripts/(packages|ensure-packages)\.sh$' | sort -u)
[ -n "$scripts" ] || fail "no script asks for packages: the search found nothing"
for script in $scripts; do
    # The needs named after ensure_needs and packages_for.
    for need in $(grep -oE '(ensure_needs( [a-z-]+)+|packages_for [a-z-]+)' "$source/$script" | sed -E 's/^(ensure_needs|packages_for) //'); do
        packages_for "$need" >/dev/null 2>&1 || fail "$script asks for the need $need, which scripts/packages.sh does not have"
    done
    # A literal package name after ensure_packages: a word that is not a
    # quoted or unquoted expansion.
    literal=$(grep -nE '(^|[;&|(] *|^ *)ensure_packages +([a-z0-9][a-z0-9.+-]*)( |$)' "$source/$script" || true)
    [ -z "$literal" ] || fail "$script names packages of its own (add them to a need in scripts/packages.sh): $literal"
done
[ "$failed" -eq 0 ] && echo "packages: every need is on the one list, and every script asks for its needs by name"
exit "$failed"
