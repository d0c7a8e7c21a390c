#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The package on the machines users run: a Debian guest of each release
# named (default: bookworm and trixie, Debian 12 and 13), booted by qemu
# with systemd as init and cgroup v2 alone, 2 processors and 2 GiB. The
# .deb (default: build/package's, made by packaging/build.sh package if
# missing) and tests/guest/suite.sh go into the guest's disk; the suite
# runs there as root at each boot and writes to a second serial port, and
# the guest reboots once and then powers off. Between the boots the host's
# own client (the .deb's program) reaches the guest's unit through a port
# qemu forwards from the host's loopback. KVM where /dev/kvm works, else
# qemu's software emulation (TCG); the log says which ran.
#   scripts/guest-machine.sh [--deb FILE] [release...]
#   scripts/guest-machine.sh --roots [release...]
# The second form makes only the guests' roots (scripts/guest-root.sh),
# which CI does while the .deb is being built. Fails on a case that did
# not hold, a guest that did not end within its bound, or a missing boot.
# A guest whose kernel panics, or that stops writing to both serial ports
# (scripts/guest-watch.sh), is booted once more from a fresh disk.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/debian-root.sh
source scripts/guest-root.sh
source scripts/architectures.sh
source scripts/version.sh
source scripts/guest-watch.sh
source scripts/processes.sh
require_debian_roots guest-machine.sh
# CI installs qemu first; elsewhere a host without it skips.
if ! ensure_needs guests && [ -z "${CI:-}" ]; then
    echo "guest-machine.sh: skipped: qemu-system-x86 is not installed and could not be"
    exit 0
fi
roots_only=
deb=
while [ $# -gt 0 ]; do
    case $1 in
        --roots) roots_only=1; shift ;;
        --deb) deb=$(realpath "${2:?--deb FILE}"); shift 2 ;;
        *) break ;;
    esac
done
releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)
if [ "$(uname -m)" != x86_64 ]; then
    echo "guest-machine.sh: skipped: the guests are amd64 and this host is $(uname -m)"
    exit 0
fi

work=$(mktemp -d -p /var/tmp loadgen-guest-XXXXXX)
trap 'rm -rf "$work"' EXIT

if [ -n "$roots_only" ]; then
    for release in "${releases[@]}"; do
        guest_root_tarball "$release" "$work" >/dev/null
        echo "guest root of $release: ready"
    done
    exit 0
fi

if [ -z "$deb" ]; then
    deb=$(package_file_of package "$(host_architecture)")
    if [ ! -f "$deb" ]; then
        packaging/build.sh package >"$work/package.log" 2>&1 || { tail -40 "$work/package.log" >&2; exit 1; }
    fi
    deb=$(realpath "$deb")
fi
dpkg-deb -x "$deb" "$work/deb"
client=$work/deb/usr/bin/loadgen

# A bound for one guest from boot to power-off under software emulation,
# where a boot takes about 40 s and the suite a few minutes; KVM is far
# quicker.
guest_bound=900
# A guest that writes to neither serial port for this long is stuck below
# its suite (scripts/guest-watch.sh): the suite writes to the console
# every minute, and the longest quiet of a sound boot under a busy host's
# emulation was about a minute. A guest that stalls in its last four
# minutes before guest_bound is ended by that bound, with no second boot.
silence_bound=240

# A loopback port nothing on the host listens on now.
free_port() {
    local port
    for _ in $(seq 1 50); do
        port=$((20000 + RANDOM % 20000))
        ss -Hltn "sport = :$port" | grep -q . || { echo "$port"; return 0; }
    done
    return 1
}

# The guest's disk: its cached root with the package, the suite and the
# unit that runs the suite at each boot. Called under ||, where set -e
# does not hold: each step checks its own status, since a guest booted
# from a broken disk would only sit out its bound.
make_disk() {  # release, folder
    local root=$2/root tarball
    tarball=$(guest_root_tarball "$1" "$work") || return 1
    rm -rf "$root" && mkdir -p "$root" && tar -C "$root" -xf "$tarball" && cp "$deb" "$root/root/loadgen.deb" &&
        install -D -m 0755 tests/guest/suite.sh "$root/usr/local/libexec/loadgen-guest/suite.sh" || return 1
    cat >"$root/etc/systemd/system/loadgen-guest-suite.service" <<'EOF' || return 1
[Unit]
Description=the loadgen guest suite
After=multi-user.target

[Service]
Type=oneshot
TimeoutStartSec=infinity
ExecStart=/usr/local/libexec/loadgen-guest/suite.sh
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyS1

[Install]
WantedBy=multi-user.target
EOF
    ln -s /etc/systemd/system/loadgen-guest-suite.service "$root/etc/systemd/system/multi-user.target.wants/" &&
        cp "$root"/boot/vmlinuz-* "$2/kernel" && cp "$root"/boot/initrd.img-* "$2/initrd" &&
        mkfs.ext4 -q -F -L guest -d "$root" "$2/disk.raw" 4G >/dev/null || return 1
    rm -rf "$root"
}

# KVM where this host has it and it boots the guest; the emulation where
# not. Prints the accelerator that ran; the guest's serial output goes to
# console.log (the kernel's) and suite.log (the suite's).
accelerator() {
    if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then echo kvm; else echo tcg; fi
}
# Nested KVM can fail in the kernel's decompressor: with "KVM internal
# error" (and qemu then stays paused, not ended), or by spinning with
# nothing on the console. A kernel under KVM names itself within seconds
# of the start, so one that has not within this bound never will.
kvm_first_line_bound=30
kvm_boots() {  # folder, qemu's pid
    local waited=0
    while [ "$waited" -lt "$kvm_first_line_bound" ]; do
        grep -q 'KVM internal error' "$1/qemu.err" 2>/dev/null && return 1
        grep -q 'Linux version' "$1/console.log" 2>/dev/null && return 0
        kill -0 "$2" 2>/dev/null || return 0
        sleep 1
        waited=$((waited + 1))
    done
    return 1
}
boot_guest() {  # folder, accelerator, host port
    local accel=$2
    [ "$accel" = tcg ] && accel=tcg,thread=multi
    timeout -k 10 "$guest_bound" qemu-system-x86_64 -machine q35 -accel "$accel" -cpu max -smp 2 -m 2048 \
        -display none -no-user-config -nodefaults -pidfile "$1/qemu.pid" \
        -monitor "unix:$1/monitor.sock,server=on,wait=off" \
        -kernel "$1/kernel" -initrd "$1/initrd" -append "root=/dev/vda rw console=ttyS0" \
        -drive "file=$1/disk.raw,format=raw,if=virtio" \
        -serial "file:$1/console.log" -serial "file:$1/suite.log" \
        -netdev "user,id=net0,hostfwd=tcp:127.0.0.1:$3-10.0.2.15:5001" -device virtio-net-pci,netdev=net0 \
        2>"$1/qemu.err"
}

# Whether the guest still runs: 0 while it does, 1 once qemu has ended,
# 2 for a guest whose kernel panicked and 3 for one gone silent, both
# left running.
guest_running() {  # folder, qemu's pid
    kill -0 "$2" 2>/dev/null || return 1
    grep -q 'Kernel panic' "$1/console.log" 2>/dev/null && return 2
    [ "$(guest_silence "$1")" -lt "$silence_bound" ] || return 3
}

# The host's client, once the guest's suite says it may come; fails with
# guest_running's status when the guest stops running first.
host_client() {  # folder, host port, qemu's pid
    local out
    while ! grep -q '^host client: ready' "$1/suite.log" 2>/dev/null; do
        guest_running "$1" "$3" || return
        sleep 1
    done
    # A progress report begins with a carriage return and has no newline.
    if out=$(timeout 60 "$client" -mode client -addr "127.0.0.1:$2" -dur 3 | tr '\r' '\n') &&
        grep -qE '带宽测试完成，总发送 [0-9]+\.[0-9]{2} MB/s$' <<<"$out"; then
        echo "ok host_client_through_the_forwarded_port # $(grep -oE '[0-9.]+ MB/s' <<<"$out")"
    else
        echo "not ok host_client_through_the_forwarded_port: $out"
        return 1
    fi
}

# Ends a qemu that is still running, and waits for it: a qemu whose own
# loop is stuck does not end on SIGTERM.
end_qemu() {  # folder, qemu's pid
    local identity
    identity=$(process_identity "$(cat "$1/qemu.pid" 2>/dev/null)") || true
    if [ -n "$identity" ]; then
        kill_process TERM "$identity"
        for _ in $(seq 1 20); do
            still_running "$identity" || break
            sleep 0.5
        done
        kill_process KILL "$identity"
    fi
    wait "$2" || true
}

# Waits for the guest to power off; fails with guest_running's status
# when it panics or goes silent first.
until_power_off() {  # folder, qemu's pid
    local state=0
    while guest_running "$1" "$2" || { state=$? && false; }; do sleep 1; done
    [ "$state" -eq 1 ] || return "$state"
}

run_guest() {  # release
    local folder=$work/$1 port accel started=$SECONDS status=0 qemu client_status=0 retried=0 stuck= first_stuck=
    mkdir -p "$folder"
    make_disk "$1" "$folder" || return 1
    port=$(free_port) || { echo "no free loopback port" >&2; return 1; }
    accel=$(accelerator)
    while :; do
        : >"$folder/suite.log"
        : >"$folder/console.log"
        rm -f "$folder/qemu.pid"
        boot_guest "$folder" "$accel" "$port" &
        qemu=$!
        if [ "$accel" = kvm ] && ! kvm_boots "$folder" "$qemu"; then
            echo "guest $1: KVM did not boot the kernel ($(grep -m1 'KVM internal error' "$folder/qemu.err" ||
                echo "no line on the console in $kvm_first_line_bound s")); booting under TCG"
            end_qemu "$folder" "$qemu"
            accel=tcg
            continue
        fi
        host_client "$folder" "$port" "$qemu" >"$folder/host.log" || client_status=$?
        if [ "$client_status" -ne 2 ] && [ "$client_status" -ne 3 ]; then
            until_power_off "$folder" "$qemu" || client_status=$?
        fi
        # The emulation once broke the guest's kernel itself ("Oops: int3"
        # in the page allocator, then a panic, with qemu left running), and
        # a guest was once seen to write nothing for ten minutes with both
        # its processors busy: such a guest is booted once more, from a
        # fresh disk, after the log says where it stood.
        if [ "$client_status" -eq 2 ] || [ "$client_status" -eq 3 ]; then
            if [ "$client_status" -eq 2 ]; then
                stuck="its kernel panicked ($(grep -m1 -E 'Oops|BUG' "$folder/console.log" || true))"
            else
                stuck="it wrote nothing on either serial port for $silence_bound s"
                look_at_processors "$folder"
            fi
            echo "guest $1: $stuck"
            end_qemu "$folder" "$qemu"
            if [ "$client_status" -eq 3 ]; then
                read_guest_symbols "$folder"
                echo "guest $1: its processors, three looks a second apart:"
                processor_lines "$folder"
                echo "guest $1: its suite's last lines:"
                tr -d '\r' <"$folder/suite.log" | tail -3
            fi
            if [ "$retried" -eq 0 ]; then
                echo "guest $1: booting a fresh disk once more"
                retried=1 client_status=0 first_stuck=$stuck stuck=
                make_disk "$1" "$folder" || return 1
                continue
            fi
            status=1
            break
        fi
        wait "$qemu" || status=$?
        break
    done
    echo "guest $1: $accel, $((SECONDS - started)) s from disk to power-off"
    # A serial port ends its lines with a carriage return.
    tr -d '\r' <"$folder/suite.log" >"$folder/suite.txt"
    mv "$folder/suite.txt" "$folder/suite.log"
    cat "$folder/suite.log" "$folder/host.log"
    if [ "$status" -ne 0 ]; then
        if [ -n "$stuck" ]; then
            echo "guest $1: first $first_stuck; then, from a fresh disk, $stuck" >&2
        else
            echo "guest $1: qemu ended with status $status$([ "$status" -eq 124 ] && echo ", past its bound of $guest_bound s")" >&2
        fi
        cat "$folder/qemu.err" >&2
        tail -30 "$folder/console.log" >&2
        return 1
    fi
    grep -q '^not ok' "$folder/suite.log" "$folder/host.log" && return 1
    grep -qE '^suite: [0-9]+ ok, 0 not ok, boot 1$' "$folder/suite.log" || { echo "guest $1: the first boot's suite did not end" >&2; return 1; }
    grep -qE '^suite: [0-9]+ ok, 0 not ok, boot 2$' "$folder/suite.log" || { echo "guest $1: no second boot" >&2; return 1; }
    [ "$client_status" -eq 0 ]
}

failed=()
for release in "${releases[@]}"; do
    run_guest "$release" || failed+=("$release")
done
[ ${#failed[@]} -eq 0 ] || { echo "guests that failed: ${failed[*]}" >&2; exit 1; }
