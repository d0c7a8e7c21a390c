#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fleet's table from loadgen's own lines, without Slurm: the program
# given runs here on loopback as each node would (a clean run, a server
# whose port is taken, a client that finds no server, a -mem no machine
# holds, fewer CPU workers than asked), and each row must read as the
# fleet script would print it. A changed line of the program's that the
# script no longer reads fails here first.
#   deploy/slurm/table_test.sh path/to/loadgen
set -euo pipefail
loadgen=$(realpath "${1:?"usage: $0 path/to/loadgen"}")
source "$(dirname "$0")/loadgen-fleet.sh"
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "$*"; failed=1; }

# A server in the background on a port the system chooses, bounded by its
# own duration; sets server_pid, and port once it listens (its started
# line names the port).
server() {  # output file, duration
    "$loadgen" -mode server -port 0 -dur "$2" >"$1" 2>&1 </dev/null &
    server_pid=$!
    pids+=("$server_pid")
    port=
    while [ -z "$port" ] && kill -0 "$server_pid" 2>/dev/null; do
        port=$(grep -oE "^${server_started_text}.*:[0-9]+$" "$1" | grep -oE '[0-9]+$' || true)
        [ -n "$port" ] || sleep 0.05
    done
    [ -n "$port" ] || { echo "the server ended without listening: $(cat "$1")" >&2; exit 1; }
}

# The row of each case against its expected form: a regular expression
# over the whole row, the rate where it is a figure standing as RATE.
expect_row() {  # case, row, expected
    local rate='[0-9]+\.[0-9]{2}'
    local pattern=${3//RATE/$rate}
    [[ $2 =~ ^${pattern}$ ]] || fail "$1: the row reads \"$2\", not \"$3\""
}

server "$work/server" 30
"$loadgen" -mode client -addr "127.0.0.1:$port" -cpu 1 -mem 8 -dur 1 >"$work/client" 2>&1 || true
"$loadgen" -mode server -port "$port" -dur 1 >"$work/taken" 2>&1 || true
"$loadgen" -mode client -addr "127.0.0.1:$port" -mem 1000000000 -dur 1 >"$work/refused-memory" 2>&1 || true
# The server ended, nothing listens on its port any more.
kill -TERM "$server_pid"
wait "$server_pid" || true
"$loadgen" -mode client -addr "127.0.0.1:$port" -cpu 2 -dur 1 >"$work/no-server" 2>&1 || true

server=$(cat "$work/server")
tab=$'\t'
row=$(fleet_row n1 n2 "$server" "$(cat "$work/client")" 1)
expect_row "a clean run" "$row" "n1${tab}n2${tab}1${tab}8${tab}RATE${tab}ok"
awk -F'\t' '{ exit !($5 > 0) }' <<<"$row" || fail "a clean run: the rate is not above 0: $row"
rows=$row

row=$(fleet_row n2 n3 "$(cat "$work/taken")" "$(cat "$work/client")" 1)
expect_row "a port taken" "$row" \
    "n2${tab}n3${tab}1${tab}8${tab}RATE${tab}Listen error: listen tcp :$port: bind: address already in use"
rows+=$'\n'$row

row=$(fleet_row n3 n1 "$server" "$(cat "$work/refused-memory")" 0)
expect_row "memory refused" "$row" \
    "n3${tab}n1${tab}0${tab}0${tab}RATE${tab}Memory error: allocate 1000000000 MB: cannot allocate memory \([0-9]+ MB available\)"
rows+=$'\n'$row

row=$(fleet_row n4 n1 "$server" "$(cat "$work/no-server")" 2)
expect_row "no server to dial" "$row" \
    "n4${tab}n1${tab}2${tab}0${tab}-${tab}Dial error: dial tcp 127.0.0.1:$port: connect: connection refused"
rows+=$'\n'$row

row=$(fleet_row n5 n1 "" "" 1)
expect_row "a node that printed nothing" "$row" \
    "n5${tab}n1${tab}0${tab}0${tab}-${tab}no server: it printed neither its started line nor a failure"

# Fewer workers than asked: the user's task limit leaves room for some
# (a limit root is not held to, so the run is another user's).
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && command -v prlimit >/dev/null; then
    chmod 755 "$work"
    cp "$loadgen" "$work/loadgen"
    prlimit --nproc=60 setpriv --reuid=65534 --regid=65534 --clear-groups "$work/loadgen" -cpu 100 -dur 1 \
        >"$work/few-workers" 2>&1 || true
    row=$(fleet_row n6 n1 "$server" "$(cat "$work/few-workers")" 100)
    if [[ $row =~ ^n6${tab}n1${tab}([0-9]+)${tab}0${tab}-${tab}CPU\ error:\ started\ ([0-9]+)\ of\ 100\ workers:\ .+$ ]]; then
        [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] && [ "${BASH_REMATCH[1]}" -lt 100 ] ||
            fail "workers refused: the row gives ${BASH_REMATCH[1]} workers where the program started ${BASH_REMATCH[2]}"
    else
        fail "workers refused: the row reads \"$row\""
    fi
else
    echo "skipped the workers refused by a task limit: it needs root, setpriv and prlimit"
fi

# The total is the sum of the rates that came, and counts the links
# without one.
expected_total=$(awk -F'\t' '$5 != "-" { s += $5 } END { printf "%.2f", s }' <<<"$rows")
total=$(fleet_total "$rows")
[ "$total" = "fleet total: $expected_total MB/s over 3 of 4 links" ] || fail "the total reads \"$total\""
awk -v t="$expected_total" 'BEGIN { exit !(t > 0) }' || fail "the total of three rates is not above 0"

# srun --label pads the task number to the widest; task 1 is not task 11.
printf ' 1: one\n 1: \r已压测时间：1 秒\r已压测时间：2 秒two\n11: eleven\n 1: three\n' >"$work/labelled"
lines=$(task_lines "$work/labelled" 1)
[ "$lines" = $'one\ntwo\nthree' ] && [ "$(task_lines "$work/labelled" 11)" = eleven ] ||
    fail "a task's lines of a labelled step read: $(printf '%q' "$lines")"

for address in 10.60.0.11 node1 fd00::11; do
    case $address in *:*) want="[$address]:5001" ;; *) want="$address:5001" ;; esac
    [ "$(dial_address "$address" 5001)" = "$want" ] || fail "$address is dialled as $(dial_address "$address" 5001)"
done

[ "$failed" -eq 0 ] && echo "fleet table: every row reads loadgen's own lines"
exit "$failed"
