# SPDX-License-Identifier: Apache-2.0
# For the scripts that start a server and stop it later: a process known
# by its pid and its start time, so that once it has ended and the shell
# has reaped it, a new process the system gave the same pid is neither
# waited on nor killed in its place.

# /proc/<pid>/stat from its third field on: its state, ..., and its start
# time 20th. The command before them may hold spaces and parentheses.
stat_after_command() {  # pid
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    echo "${stat##*) }"
}

# "pid:start", the start time in clock ticks since boot; fails for a pid
# that is not there.
process_identity() {  # pid
    local fields
    fields=$(stat_after_command "$1") || return 1
    echo "$1:$(cut -d' ' -f20 <<<"$fields")"
}

# The named process is there and has not ended (a zombie has).
still_running() {  # identity
    local fields
    fields=$(stat_after_command "${1%%:*}") || return 1
    [ "${1%%:*}:$(cut -d' ' -f20 <<<"$fields")" = "$1" ] && [ "${fields%% *}" != Z ]
}

# The named process is there, ended or not: its pid is still its own.
still_there() {  # identity
    [ -n "$1" ] && [ "$(process_identity "${1%%:*}" 2>/dev/null)" = "$1" ]
}

# Sends the signal to the named process's group, or to it alone, unless
# the process is gone (or none is named): a pid once reaped is never
# signalled.
kill_group_of() {  # signal, identity
    if still_there "$2"; then kill "-$1" -- "-${2%%:*}" 2>/dev/null || true; fi
}
kill_process() {  # signal, identity
    if still_there "$2"; then kill "-$1" "${2%%:*}" 2>/dev/null || true; fi
}
