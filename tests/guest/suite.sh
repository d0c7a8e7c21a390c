#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The guest's suite: what an operator does with the package on a Debian
# booted with systemd as init and cgroup v2 alone. scripts/guest-machine.sh
# puts it, the .deb and loadgen-guest-suite.service into the guest's disk;
# the unit runs it as root at each boot, with its output on the second
# serial port, which the host reads. The first boot installs the package
# and runs every case but one, then reboots; the second checks that the
# enabled unit came back, lets the host's client reach it through qemu's
# forwarded port, and powers off.
#   ok <case>               a case that held
#   not ok <case>: <why>    one that did not
#   host client: ready      the host may now run its client
#   suite: <n> ok, <m> not ok, boot <k>
# Every wait is bounded; a case that runs past its bound fails.
set -uo pipefail
export LANG=C.UTF-8
state=/var/lib/loadgen-guest
mkdir -p "$state"
boot=$(($(cat "$state/boots" 2>/dev/null || echo 0) + 1))
echo "$boot" >"$state/boots"
# The running kernel's symbols, for the host to name where a guest that
# stops answering was stuck (scripts/guest-watch.sh): kept on the disk,
# and synced, since such a guest never writes its caches back.
grep -E '^[0-9a-f]{16} [tTwW] ' /proc/kallsyms >"$state/kallsyms"
sync "$state/kallsyms"
# A line on the console every minute, whatever a case is waiting for, so
# that only a guest stuck below the suite falls silent for the four
# minutes after which the host calls it stuck (scripts/guest-watch.sh).
# It ends with the suite's unit.
(while sleep 60; do echo "<5>loadgen guest suite: running" >/dev/kmsg; done) &
passed=0
failed=0

ok() { echo "ok $1"; passed=$((passed + 1)); }
not_ok() { echo "not ok $1: $2"; failed=$((failed + 1)); }

# Runs `case_<name>`: on failure the end of its output says why; on
# success its lines that begin with "# " are what it measured.
check() {  # name
    local out started=$SECONDS
    if out=$("case_$1" 2>&1); then
        ok "$1 # $((SECONDS - started)) s$(grep -E '^# ' <<<"$out" | sed 's/^# /, /' | tr -d '\n')"
    else
        not_ok "$1" "$(tail -5 <<<"$out" | tr '\n' '|')"
    fi
}

# Waits for a command to succeed, up to a number of seconds.
wait_for() {  # seconds, command...
    local until=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $until ] || return 1
        sleep 0.5
    done
}

started_line() { echo "带宽测试服务端已启动: :$1"; }
# The rate line follows the last progress report on its line.
rate_pattern='带宽测试完成，总发送 [0-9]+\.[0-9]{2} MB/s$'
summary_pattern='^测试结束，总运行时间：[0-9]+\.[0-9] 秒$'

# The program's own lines in a unit's journal since this boot.
program_lines() {  # unit
    journalctl -b -q -o cat -u "$1" SYSLOG_IDENTIFIER="$1" 2>/dev/null
}
started_lines() {  # port
    program_lines "loadgen-server@$1" | grep -cxF "$(started_line "$1")"
}
has_started_line() {  # port
    [ "$(started_lines "$1")" -ge 1 ]
}
# Waits for the unit's next start, after `before` started lines.
wait_for_start() {  # port, before
    wait_for 30 eval "[ \"\$(started_lines $1)\" -gt $2 ]" || { echo "no new started line on $1"; program_lines "loadgen-server@$1"; return 1; }
}

# A client run to the end: its output, whose rate line must be there.
client_reaches() {  # address
    local out
    # Each progress report begins with a carriage return and ends without
    # a newline.
    out=$(timeout 60 loadgen -mode client -addr "$1" -dur 2 | tr '\r' '\n') || { echo "client to $1 failed: $out"; return 1; }
    grep -qE "$rate_pattern" <<<"$out" || { echo "no rate line from $1: $out"; return 1; }
    grep -E "$rate_pattern" <<<"$out"
}

# A transient unit run to its end with its output: systemd-run's.
run_unit() {  # property..., --, loadgen arguments...
    local properties=()
    while [ "$1" != -- ]; do properties+=(-p "$1"); shift; done
    shift
    timeout 120 systemd-run --quiet --wait --pipe --collect "${properties[@]}" loadgen "$@"
}

# The seconds a run's summary gives.
summary_seconds() { grep -oE '总运行时间：[0-9.]+' <<<"$1" | grep -oE '[0-9.]+$'; }

case_installs_with_apt() {
    apt-get install -y -q /root/loadgen.deb </dev/null || return 1
    local out
    out=$(loadgen -cpu 1 -dur 1) || return 1
    grep -qE "$summary_pattern" <<<"$out"
}

case_enabled_unit_serves_and_journals_one_line() {
    systemctl enable --now loadgen-server@5001 || return 1
    wait_for 30 has_started_line 5001 || { echo "no started line"; program_lines loadgen-server@5001; return 1; }
    client_reaches 127.0.0.1:5001 || return 1
    # One record a line: the started line, no report glued to it.
    local lines
    lines=$(program_lines loadgen-server@5001)
    [ "$lines" = "$(started_line 5001)" ] || { echo "journal: $lines"; return 1; }
}

main_pid() { systemctl show -P MainPID "$1"; }

case_restart_and_stop_end_cleanly() {
    local unit=loadgen-server@5001 before lines
    before=$(main_pid $unit)
    lines=$(started_lines 5001)
    systemctl restart $unit || return 1
    [ "$(main_pid $unit)" != "$before" ] && [ "$(systemctl is-active $unit)" = active ] || { echo "not restarted"; return 1; }
    wait_for_start 5001 "$lines" && client_reaches 127.0.0.1:5001 || return 1
    systemctl stop $unit || return 1
    [ "$(systemctl show -P Result $unit)" = success ] || { echo "result $(systemctl show -P Result $unit)"; return 1; }
    [ "$(systemctl is-active $unit)" = inactive ] || return 1
    lines=$(started_lines 5001)
    systemctl start $unit && wait_for_start 5001 "$lines" && client_reaches 127.0.0.1:5001
}

# The capabilities of the program's process in a unit: effective and
# bounding, in /proc's hexadecimal.
capabilities_of() {  # port
    local pid
    pid=$(pgrep -f "^[^ ]*loadgen -mode server -port $1 " | head -1)
    [ -n "$pid" ] || return 1
    grep -E '^Cap(Eff|Bnd):' "/proc/$pid/status" | awk '{ printf "%s ", $2 }'
}

case_unit_serves_port_80_with_one_capability() {
    local unit=loadgen-server@80 caps exposure
    systemctl start $unit || return 1
    wait_for 30 has_started_line 80 || { echo "not started:"; program_lines $unit; return 1; }
    client_reaches 127.0.0.1:80 || return 1
    # CAP_NET_BIND_SERVICE is bit 10.
    caps=$(capabilities_of 80)
    [ "$caps" = "0000000000000400 0000000000000400 " ] || { echo "capabilities: $caps"; return 1; }
    exposure=$(systemd-analyze security $unit 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "# exposure $exposure"
    awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.4) }' || { echo "exposure $exposure"; return 1; }
    systemctl stop $unit
}

bind_failures() { program_lines loadgen-server@5002 | grep -cxF 'Listen error: listen tcp :5002: bind: address already in use'; }

case_taken_port_is_logged_and_retried_every_5s() {
    local unit=loadgen-server@5002 first last count
    systemd-run --quiet --unit=holds-5002 loadgen -mode server -port 5002 -dur 600 || return 1
    sleep 1
    systemctl start $unit
    wait_for 40 eval '[ "$(bind_failures)" -ge 3 ]' || { echo "lines: $(bind_failures)"; program_lines $unit; return 1; }
    # Three attempts, each after the unit's RestartSec=5s.
    first=$(journalctl -b -q -o short-unix -u $unit SYSLOG_IDENTIFIER=$unit | grep -F 'bind: address' | head -1 | cut -d' ' -f1)
    last=$(journalctl -b -q -o short-unix -u $unit SYSLOG_IDENTIFIER=$unit | grep -F 'bind: address' | sed -n 3p | cut -d' ' -f1)
    awk -v a="$first" -v b="$last" 'BEGIN { exit !(b - a >= 9.5) }' || { echo "attempts at $first and $last"; return 1; }
    count=$(systemctl show -P NRestarts $unit)
    [ "$count" -ge 2 ] || { echo "NRestarts $count"; return 1; }
    systemctl stop holds-5002
    wait_for_start 5002 0 || { echo "not served once free"; return 1; }
    systemctl stop $unit
}

memory_refusal_pattern() { echo "^Memory error: allocate $1 MB: cannot allocate memory \\([0-9]+ MB available\\)\$"; }

# A run in a transient unit with memory limits: refused with its line, or
# held with every byte resident while it runs.
refused_under() {  # mb, property...
    local mb=$1 out status=0
    shift
    out=$(run_unit "$@" -- -mem "$mb" -dur 2) || status=$?
    [ $status -eq 1 ] || { echo "exit $status: $out"; return 1; }
    grep -qE "$(memory_refusal_pattern "$mb")" <<<"$out" || { echo "$out"; return 1; }
    grep -E '^Memory error' <<<"$out"
}
resident_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$(pgrep -f "^[^ ]*loadgen -mem $1 -dur" | head -1)/status" 2>/dev/null; }
held_under() {  # mb, property...
    local mb=$1 name=held-$RANDOM
    shift
    local properties=()
    for p in "$@"; do properties+=(-p "$p"); done
    systemd-run --quiet --unit=$name --collect "${properties[@]}" -p StandardOutput=journal loadgen -mem "$mb" -dur 6 || return 1
    wait_for 30 eval '[ "$(resident_kib '$mb')" -ge '$((mb * 1024))' ]' || { echo "resident $(resident_kib "$mb") KiB of $mb MiB"; return 1; }
    wait_for 30 eval '! systemctl is-active --quiet '$name || { echo "still running"; return 1; }
    local lines
    lines=$(journalctl -b -q -o cat -u $name SYSLOG_IDENTIFIER=loadgen | tr '\r' '\n')
    grep -qE '^Memory error' <<<"$lines" && { echo "$lines"; return 1; }
    grep -qxF "内存已分配 $mb MB" <<<"$lines"
}

case_memory_max_refuses_what_does_not_fit_and_holds_what_does() {
    refused_under 512 MemoryMax=256M && held_under 128 MemoryMax=256M
}

case_memory_high_is_a_limit_the_block_must_fit_under() {
    refused_under 256 MemoryHigh=128M && held_under 64 MemoryHigh=128M
}

make_swap() {
    [ -n "$(swapon --show --noheadings)" ] && return 0
    dd if=/dev/zero of=/swapfile bs=1M count=512 status=none && chmod 600 /swapfile &&
        mkswap -q /swapfile && swapon /swapfile
}

case_swap_counts_only_where_the_group_may_swap() {
    make_swap || { echo "no swap file"; return 1; }
    refused_under 384 MemoryMax=256M MemorySwapMax=0 || return 1
    # Memory and swap hold it: admitted, and the run ends as a run does.
    local out
    out=$(run_unit MemoryMax=256M MemorySwapMax=512M -- -mem 320 -dur 3) || { echo "$out"; return 1; }
    grep -q '^Memory error' <<<"$out" && { echo "$out"; return 1; }
    grep -qE "$summary_pattern" <<<"$out"
}

# The workers started in a unit of TasksMax=N, from the refusal line.
case_tasks_max_leaves_the_load_its_room() {
    local out started
    out=$(run_unit TasksMax=100 -- -cpu 1000 -dur 2)
    started=$(grep -oE '^CPU error: started [0-9]+ of 1000 workers: no room for more tasks under pids\.max of /sys/fs/cgroup/system\.slice/run-[^ ]+\.service$' <<<"$out" |
        grep -oE 'started [0-9]+' | grep -oE '[0-9]+')
    # 100 less the program's 2 tasks, its timer and the group's 6.
    [ "$started" = 91 ] || { echo "started '$started': $out"; return 1; }
    for sized in "16 4" "40 8"; do
        set -- $sized
        out=$(run_unit TasksMax=$1 -- -cpu $2 -dur 1) || { echo "TasksMax=$1 -cpu $2: $out"; return 1; }
        grep -q 'error' <<<"$out" && { echo "$out"; return 1; }
    done
    return 0
}

case_cpu_quota_keeps_the_deadline() {
    local out seconds
    out=$(run_unit CPUQuota=50% -- -cpu 4 -dur 3) || { echo "$out"; return 1; }
    seconds=$(summary_seconds "$out")
    awk -v s="$seconds" 'BEGIN { exit !(s >= 3.0 && s <= 3.5) }' || { echo "ran $seconds s"; return 1; }
}

threads_of_server() {  # port
    awk '/^Threads:/ { print $2 }' "/proc/$(pgrep -f "^[^ ]*loadgen -mode server -port $1 " | head -1)/status" 2>/dev/null
}
server_threads_on() {  # cpus, port
    systemd-run --quiet --unit=cpuset-$2 --collect -p AllowedCPUs="$1" loadgen -mode server -port "$2" -dur 30 || return 1
    wait_for 30 eval "[ -n \"\$(threads_of_server $2)\" ] && ss -Hltn 'sport = :$2' | grep -q ." || return 1
    sleep 1
    threads_of_server "$2"
    systemctl stop cpuset-$2
}

case_allowed_cpus_is_what_nproc_and_the_loops_see() {
    local one two
    [ "$(timeout 30 systemd-run --quiet --wait --pipe --collect -p AllowedCPUs=1 nproc)" = 1 ] || { echo "nproc"; return 1; }
    one=$(server_threads_on 1 5101) && two=$(server_threads_on 0-1 5102) || { echo "no server"; return 1; }
    # A receive loop for each processor the set allows.
    [ $((two - one)) -eq 1 ] || { echo "threads $one on one processor, $two on two"; return 1; }
}

# A container as a pod on a cgroup v2 node runs it: runc with a cgroup
# namespace, the guest's own root read-only as its root.
container_config() {  # memory bytes, pids, arguments as JSON
    cat <<EOF
{
  "ociVersion": "1.0.2",
  "process": {"terminal": false, "user": {"uid": 0, "gid": 0}, "cwd": "/",
              "args": $3, "env": ["PATH=/usr/bin:/bin", "LANG=C.UTF-8"],
              "noNewPrivileges": true},
  "root": {"path": "/", "readonly": true},
  "hostname": "pod",
  "mounts": [
    {"destination": "/proc", "type": "proc", "source": "proc"},
    {"destination": "/dev", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "mode=755"]},
    {"destination": "/sys", "type": "sysfs", "source": "sysfs", "options": ["nosuid", "noexec", "nodev", "ro"]},
    {"destination": "/sys/fs/cgroup", "type": "cgroup", "source": "cgroup", "options": ["nosuid", "noexec", "nodev", "ro"]},
    {"destination": "/tmp", "type": "tmpfs", "source": "tmpfs"}
  ],
  "linux": {
    "namespaces": [{"type": "pid"}, {"type": "mount"}, {"type": "ipc"}, {"type": "uts"}, {"type": "cgroup"}, {"type": "network"}],
    "cgroupsPath": "/pod/loadgen-$RANDOM",
    "resources": {"memory": {"limit": $1, "swap": $1}, "pids": {"limit": $2}}
  }
}
EOF
}
# The guest's own root file system, read-only, is the container's.
in_container() {  # arguments as JSON
    local bundle status
    bundle=$(mktemp -d)
    mkdir "$bundle/rootfs"
    mount --bind / "$bundle/rootfs"
    container_config $((256 << 20)) 200 "$1" >"$bundle/config.json"
    sed -i "s|\"path\": \"/\"|\"path\": \"$bundle/rootfs\"|" "$bundle/config.json"
    timeout 120 runc run --bundle "$bundle" "pod-$RANDOM" </dev/null
    status=$?
    umount "$bundle/rootfs"
    rm -rf "$bundle"
    return $status
}

case_container_with_a_cgroup_namespace_counts_its_limits() {
    local out started
    out=$(in_container '["cat", "/proc/self/cgroup"]')
    [ "$out" = "0::/" ] || { echo "cgroup: $out"; return 1; }
    out=$(in_container '["loadgen", "-mem", "512", "-dur", "1"]')
    grep -qE "$(memory_refusal_pattern 512)" <<<"$out" || { echo "$out"; return 1; }
    out=$(in_container '["loadgen", "-cpu", "300", "-dur", "1"]')
    started=$(grep -oE '^CPU error: started [0-9]+ of 300 workers: no room for more tasks under pids\.max of /sys/fs/cgroup$' <<<"$out" |
        grep -oE 'started [0-9]+' | grep -oE '[0-9]+')
    # 200 less the program's 2 tasks, its timer and the group's 12.
    [ "$started" = 185 ] || { echo "started '$started': $out"; return 1; }
}

# A group pushed over memory.high by another of its processes after the
# block was admitted: the kernel throttles whoever charges memory there,
# and the run still ends at its deadline. The push starts once the block
# is resident, however slow the guest, and is a file on tmpfs, charged to
# the group as fast as it is written and held until the run has ended.
case_a_group_pushed_over_memory_high_keeps_the_deadline() {
    local out seconds
    out=$(timeout 120 systemd-run --quiet --wait --pipe --collect -p MemoryHigh=200M -p MemorySwapMax=0 /bin/sh -c '
        group=/sys/fs/cgroup$(cut -d: -f3 /proc/self/cgroup)
        loadgen -mem 150 -dur 6 >/tmp/run.out &
        run=$!
        while kill -0 $run 2>/dev/null && [ "$(cat $group/memory.current)" -lt $((150 << 20)) ]; do sleep 0.1; done
        timeout 10 head -c 120M /dev/zero >/dev/shm/push
        echo "high events $(awk "/^high / { print \$2 }" $group/memory.events)"
        wait $run
        rm -f /dev/shm/push
        cat /tmp/run.out') || { echo "$out"; return 1; }
    seconds=$(summary_seconds "$out")
    echo "# ran $seconds s, $(grep -o 'high events [0-9]*' <<<"$out")"
    [ "$(grep -o 'high events [0-9]*' <<<"$out" | grep -oE '[0-9]+$')" -gt 0 ] || { echo "never over memory.high"; return 1; }
    grep -q '^Memory error' <<<"$out" && { echo "$out"; return 1; }
    awk -v s="$seconds" 'BEGIN { exit !(s >= 6.0 && s <= 6.5) }'
}

case_enabled_unit_is_back_after_the_reboot() {
    wait_for 60 has_started_line 5001 || { echo "$(systemctl is-active loadgen-server@5001)"; return 1; }
    client_reaches 127.0.0.1:5001
}

# The host's client comes in from qemu's user network, 10.0.2.2, through
# its forwarded port: ready when it has connected and gone again. Its
# connection lasts its 3 s run, which a guest slowed by a busy host may
# not look at in time, so the connection is counted by the kernel's own
# count of connections taken (PassiveOpens): nothing else comes to the
# guest after the reboot. The server listens on both families, so the
# peer may read [::ffff:10.0.2.2].
passive_opens() {
    awk '$1 == "Tcp:" { if (!column) { for (i = 2; i <= NF; i++) if ($i == "PassiveOpens") column = i } else print $column }' /proc/net/snmp
}
host_peer_seen() { ss -Htn state established "( sport = :5001 )" | grep -qE '10\.0\.2\.2\]?:'; }
case_host_client_reaches_the_unit() {
    local before
    before=$(passive_opens)
    echo "host client: ready" >&3
    wait_for 120 eval '[ "$(passive_opens)" -gt "$before" ]' || { echo "no connection from the host"; return 1; }
    wait_for 60 eval '! host_peer_seen' || { echo "the host's connection did not end"; return 1; }
}

exec 3>&1
if [ "$boot" -eq 1 ]; then
    echo "suite: boot 1, $(uname -r), $(systemctl --version | head -1), $(stat -fc %T /sys/fs/cgroup)"
    for name in installs_with_apt enabled_unit_serves_and_journals_one_line restart_and_stop_end_cleanly \
        unit_serves_port_80_with_one_capability taken_port_is_logged_and_retried_every_5s \
        memory_max_refuses_what_does_not_fit_and_holds_what_does memory_high_is_a_limit_the_block_must_fit_under \
        tasks_max_leaves_the_load_its_room cpu_quota_keeps_the_deadline allowed_cpus_is_what_nproc_and_the_loops_see \
        container_with_a_cgroup_namespace_counts_its_limits swap_counts_only_where_the_group_may_swap \
        a_group_pushed_over_memory_high_keeps_the_deadline; do
        check "$name"
    done
    echo "suite: $passed ok, $failed not ok, boot 1"
    echo "$passed $failed" >"$state/first-boot"
    # The next boot's kernel is placed anew: until it writes its own
    # symbols, none beat these.
    rm -f "$state/kallsyms"
    systemctl --no-block reboot
else
    echo "suite: boot $boot"
    check enabled_unit_is_back_after_the_reboot
    check host_client_reaches_the_unit
    echo "suite: $passed ok, $failed not ok, boot $boot"
    systemctl --no-block poweroff
fi
