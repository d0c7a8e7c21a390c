#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Chinese documents say nothing the English ones do not, in the things
# an operator types and reads. README.zh-CN.md is a shorter README that
# points to the English docs: each of its commands (the lines of its code
# blocks, comments aside) and each option and program line (backquoted
# text that starts with a dash, names a failure, or holds Chinese) stands
# in README.md too. The Chinese man page is whole: the two pages hold the
# same option and line entries (the tags of .TP) and the same example
# commands.
set -euo pipefail
export LC_ALL=C.UTF-8
top=$(cd "$(dirname "$0")/../.." && pwd)
failures=0

same() {  # what, English file, Chinese file, extractor
    local english chinese
    english=$("$4" "$2" | sort)
    chinese=$("$4" "$3" | sort)
    [ -n "$english" ] || { echo "$1: nothing found in $2" >&2; failures=$((failures + 1)); return; }
    if [ "$english" != "$chinese" ]; then
        echo "$1 differ between ${2#"$top"/} (<) and ${3#"$top"/} (>):" >&2
        diff <(echo "$english") <(echo "$chinese") | grep '^[<>]' >&2 || true
        failures=$((failures + 1))
    fi
}

within() {  # what, English file, Chinese file, extractor
    local english chinese extra
    english=$("$4" "$2" | sort -u)
    chinese=$("$4" "$3" | sort -u)
    [ -n "$chinese" ] || { echo "$1: nothing found in $3" >&2; failures=$((failures + 1)); return; }
    extra=$(comm -13 <(echo "$english") <(echo "$chinese"))
    if [ -n "$extra" ]; then
        echo "$1 of ${3#"$top"/} that ${2#"$top"/} does not hold:" >&2
        echo "$extra" >&2
        failures=$((failures + 1))
    fi
}

# Code block lines, indented by four spaces, without a trailing comment.
readme_commands() {
    grep -E '^    ' "$1" | sed -E 's/ {2,}# .*$//; s/[[:space:]]+$//' | grep -v '^$'
}
# Backquoted options, failure lines and program lines.
readme_terms() {
    # A span may run over a line break; its words are joined by one space.
    perl -0777 -ne 'while (/`([^`]+)`/g) { (my $t = $1) =~ s/\s*\n\s*/ /g; print "$t\n" }' "$1" |
        grep -P '^-|error:|[\x{4e00}-\x{9fff}]' | sort -u
}
man_entries() {
    awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' "$1" | sort -u
}
man_examples() {
    grep -E '\\fBloadgen|^\.B loadgen' "$1"
}

within "commands" "$top/README.md" "$top/README.zh-CN.md" readme_commands
within "options and program lines" "$top/README.md" "$top/README.zh-CN.md" readme_terms
same "entries" "$top/packaging/loadgen.1.in" "$top/packaging/loadgen.zh_CN.1.in" man_entries
same "example commands" "$top/packaging/loadgen.1.in" "$top/packaging/loadgen.zh_CN.1.in" man_examples
grep -q 'README.zh-CN.md' <(head -1 "$top/README.md") || { echo "README.md does not link README.zh-CN.md at its top" >&2; failures=$((failures + 1)); }
grep -q 'README.md' <(head -1 "$top/README.zh-CN.md") || { echo "README.zh-CN.md does not link README.md at its top" >&2; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] || exit 1
echo "translations: the Chinese README holds nothing the English one lacks; the man pages hold the same entries"
