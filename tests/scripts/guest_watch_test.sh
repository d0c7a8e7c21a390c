#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/guest-watch.sh, what the host reads of a guest gone silent: how
# long since either serial port's file changed, each processor's place
# from a monitor that answers as qemu's does (a banner, terminal escapes,
# carriage returns and a prompt with no newline), named from the kernel's
# symbols, and those symbols read back from a disk image, or none from
# one without them.
set -euo pipefail
source "$(cd "$(dirname "$0")/../.." && pwd)/scripts/guest-watch.sh"
# e2fsprogs's programs live in the system's folders, which a user's PATH
# leaves out.
PATH=$PATH:/usr/sbin:/sbin
for program in socat mkfs.ext4 debugfs e2fsck; do
    command -v "$program" >/dev/null || { echo "skipped: needs socat and e2fsprogs (no $program)"; exit 77; }
done
work=$(mktemp -d)
listener=
trap '[ -z "$listener" ] || kill "$listener" 2>/dev/null; rm -rf "$work"' EXIT
failed=0
fail() { echo "$*"; failed=1; }

# The newer of the two files counts; one missing is no matter.
now=$(date +%s)
touch -d "@$((now - 100))" "$work/console.log"
touch -d "@$((now - 30))" "$work/suite.log"
silence=$(guest_silence "$work")
[ "$silence" -ge 30 ] && [ "$silence" -le 32 ] || fail "silent for $silence s, not 30, with the suite's log newer"
rm "$work/suite.log"
silence=$(guest_silence "$work")
[ "$silence" -ge 100 ] && [ "$silence" -le 102 ] || fail "silent for $silence s, not 100, with the console's log alone"

# /proc/kallsyms's form, out of order, with a data symbol that names no
# code and a module's symbol.
cat >"$work/symbols.txt" <<'EOF'
ffffffff81000100 t native_safe_halt
ffffffff81000000 T _text
ffffffff81000080 D some_data
ffffffffc0001000 t e1000_clean	[e1000]
EOF
while read -r address expected; do
    got=$(kernel_symbol "$work/symbols.txt" "$address")
    [ "$got" = "$expected" ] || fail "$address: \"$got\", not \"$expected\""
done <<'EOF'
ffffffff81000000 _text+0x0
ffffffff810000c0 _text+0xc0
ffffffff81000150 native_safe_halt+0x50
ffffffffc0001010 e1000_clean+0x10 [e1000]
ffffffff80000000 (before the first symbol)
EOF
got=$(kernel_symbol "$work/none.txt" ffffffff81000000)
[ "$got" = "(no symbols)" ] || fail "no symbols file: \"$got\""

# A monitor that prints the same registers at every look, asked for all
# the processors, and nothing for any other question.
printf 'QEMU 7.2.22 monitor - type '"'"'help'"'"' for more information\r\n(qemu) \033[Di\033[K\033[Dinfo registers -a\r\n' >"$work/answer"
printf 'CPU#0\r\nRAX=0000000000000000 RBX=0000000000000001\r\nRIP=ffffffff81000150 RFL=00000246 [---Z-P-] CPL=0 II=0 A20=1 SMM=0 HLT=1\r\n' >>"$work/answer"
printf 'CPU#1\r\nRIP=000055657a7fa440 RFL=00000206 [-----P-] CPL=3 II=0 A20=1 SMM=0 HLT=0\r\n(qemu) ' >>"$work/answer"
printf '%s\n' '#!/usr/bin/env bash' 'read -r question' \
    "[ \"\$question\" = 'info registers -a' ] && cat '$work/answer'" 'sleep 1' >"$work/monitor"
chmod +x "$work/monitor"
socat "UNIX-LISTEN:$work/monitor.sock,fork" "EXEC:$work/monitor" &
listener=$!
for _ in $(seq 1 50); do [ -S "$work/monitor.sock" ] && break; sleep 0.1; done
look_at_processors "$work"
expected='look 1:
  cpu 0: kernel at ffffffff81000150 native_safe_halt+0x50, halted
  cpu 1: user space (CPL 3) at 000055657a7fa440
look 2:
  cpu 0: kernel at ffffffff81000150 native_safe_halt+0x50, halted
  cpu 1: user space (CPL 3) at 000055657a7fa440
look 3:
  cpu 0: kernel at ffffffff81000150 native_safe_halt+0x50, halted
  cpu 1: user space (CPL 3) at 000055657a7fa440'
got=$(processor_lines "$work")
[ "$got" = "$expected" ] || fail "the processors read:
$got"

# A disk whose suite wrote the symbols, and one it did not reach, where
# the symbols of an earlier boot must not stand in for them.
mkdir -p "$work/root${guest_symbols_file%/*}" "$work/bare" "$work/disk" "$work/empty"
cp "$work/symbols.txt" "$work/root$guest_symbols_file"
mkfs.ext4 -q -F -d "$work/root" "$work/disk/disk.raw" 16M >/dev/null
mkfs.ext4 -q -F -d "$work/bare" "$work/empty/disk.raw" 16M >/dev/null
read_guest_symbols "$work/disk"
cmp -s "$work/symbols.txt" "$work/disk/symbols.txt" || fail "the symbols read from the disk differ from those written"
cp "$work/symbols.txt" "$work/empty/symbols.txt"
read_guest_symbols "$work/empty"
[ ! -e "$work/empty/symbols.txt" ] || fail "a disk without symbols left an earlier boot's in place"

[ "$failed" -eq 0 ] && echo "a silent guest: its quiet timed, its processors named from its own disk's symbols"
exit "$failed"
