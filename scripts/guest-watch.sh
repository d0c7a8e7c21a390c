# SPDX-License-Identifier: Apache-2.0
# What the host sees of a booted guest that has stopped making progress:
# how long since it last wrote to either serial port, and where each of
# its processors was, read from qemu's monitor and named from the kernel
# symbols the guest's suite keeps on its disk. The suite writes a line
# when each case ends and, however long a case takes, a heartbeat to the
# kernel's log, which the console shows, every minute: a guest that
# writes nothing for minutes is stuck below the suite, in the emulation
# or in its kernel.
# Sourced by scripts/guest-machine.sh.

# Where the guest's suite keeps the running kernel's symbols
# (/proc/kallsyms: address, type, name and, for a module, its name).
guest_symbols_file=/var/lib/loadgen-guest/kallsyms

# Seconds since the guest last wrote to console.log or suite.log.
guest_silence() {  # folder
    local newest
    newest=$(stat -c %Y "$1/console.log" "$1/suite.log" 2>/dev/null | sort -n | tail -1 || true)
    echo $(($(date +%s) - ${newest:-0}))
}

# Three looks at every processor's registers a second apart, from the
# monitor socket in the folder, into registers.txt: one place seen three
# times is a spin.
look_at_processors() {  # folder
    local look
    for look in 1 2 3; do
        # The monitor ends with its prompt, not a newline.
        printf "\nlook %s\n" "$look"
        { echo 'info registers -a'; sleep 1; } | timeout 10 socat -t 2 - "UNIX-CONNECT:$1/monitor.sock" 2>/dev/null
    done | tr -d '\r' | sed 's/\x1b\[[0-9;]*[A-Za-z]//g' | grep -aE '^(look|CPU#|RIP=)' >"$1/registers.txt"
}

# The kernel's symbols from the disk of a guest that no longer runs, into
# symbols.txt; nothing when the suite had not written them. The journal is
# replayed first, since the guest did not unmount.
read_guest_symbols() {  # folder
    rm -f "$1/symbols.txt"
    e2fsck -fy -E journal_only "$1/disk.raw" >/dev/null 2>&1 || true
    # debugfs ends with 0 for a file it could not find as well, and writes
    # nothing then.
    debugfs -R "dump $guest_symbols_file $1/symbols.txt" "$1/disk.raw" >/dev/null 2>&1 || true
    [ -s "$1/symbols.txt" ] || rm -f "$1/symbols.txt"
}

# The kernel symbol an address falls in, as name+offset, from a symbols
# file: its addresses are 16 lowercase hexadecimal digits, as qemu prints
# an instruction pointer, so they sort as text in their order.
kernel_symbol() {  # symbols file, address
    local at=$2 line address type name module
    [ -s "$1" ] || { echo "(no symbols)"; return 0; }
    line=$({ grep -E '^[0-9a-f]{16} [tTwW] ' "$1"; echo "$at ~"; } | LC_ALL=C sort | grep -B1 -xF "$at ~" | head -1)
    if [ -z "$line" ] || [ "$line" = "$at ~" ]; then echo "(before the first symbol)"; return 0; fi
    read -r address type name module <<<"$line"
    printf '%s+0x%x%s\n' "$name" $((0x$at - 0x$address)) "${module:+ $module}"
}

# registers.txt as a line a processor a look: in the kernel, with the
# symbol its instruction pointer falls in, or in user space; and whether
# it was halted.
processor_lines() {  # folder
    local word rest cpu= cpl
    while read -r word rest; do
        case $word in
            look) echo "look $rest:" ;;
            CPU#*) cpu=${word#CPU#} ;;
            RIP=*)
                cpl=$(grep -oE 'CPL=[0-9]' <<<"$rest" | cut -d= -f2)
                if [ "$cpl" = 0 ]; then
                    echo "  cpu $cpu: kernel at ${word#RIP=} $(kernel_symbol "$1/symbols.txt" "${word#RIP=}")$(grep -q 'HLT=1' <<<"$rest" && echo ", halted")"
                else
                    echo "  cpu $cpu: user space (CPL $cpl) at ${word#RIP=}"
                fi
                ;;
        esac
    done <"$1/registers.txt"
}
