#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The bash completion, given the words as bash splits a command line with
# its default word breaks (COMP_WORDBREAKS holds "="), and as it passes them
# where "=" is not a break.
set -euo pipefail
source "$(dirname "$0")/../../packaging/loadgen.bash-completion"
failures=0
# line words (separated by |), what the completion must offer
expect() {
    local words=$1 wanted=$2
    IFS='|' read -r -a COMP_WORDS <<<"$words"
    [ "${words: -1}" = "|" ] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _loadgen
    local got="${COMPREPLY[*]:-}"
    if [ "$got" != "$wanted" ]; then
        echo "words '$words': offered '$got', wanted '$wanted'" >&2
        failures=$((failures + 1))
    fi
}
expect "loadgen|-mode|"              "server client"
expect "loadgen|--mode|s"            "server"
expect "loadgen|--mode|="            "server client"   # "--mode=" with the default breaks
expect "loadgen|--mode|=|s"          "server"          # "--mode=s"
expect "loadgen|-mode|=|c"           "client"          # "-mode=c"
expect "loadgen|--mode=s"            "--mode=server"   # "=" not a word break
expect "loadgen|-mode=c"             "-mode=client"
expect "loadgen|-he"                 "-help"
expect "loadgen|-h"                  "-h -help"
expect "loadgen|--h"                 "--help"
expect "loadgen|-d"                  "-dur"
expect "loadgen|-dur|"               ""                # a number: nothing to offer
expect "loadgen|-addr|="             ""
expect "loadgen|-mode|client|-a"     "-addr"
[ "$failures" -eq 0 ] || exit 1
echo "completion: every case offered what it should"
