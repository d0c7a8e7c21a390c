#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the packages: the install and the Debian package (what they hold,
# the man pages, the systemd unit and its command run the way the sandbox
# runs it, hardening, the shared C++ runtime, reproducibility, the
# maintainer scripts, lintian), every cross .deb and RPM, the RPMs on an
# older system, and the static program in an empty root. Each check is a
# function that installs what it needs. They come in four groups, one for
# each set of build trees, which CI runs side by side (.ci/stages.mk):
#   packaging/check.sh [host] [cross] [rpms] [static]     (all four by default)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/build-jobs.sh
source scripts/architectures.sh
source scripts/version.sh
source scripts/processes.sh
ensure_needs packaging

stage=$(mktemp -d)
chmod 755 "$stage"  # the unprivileged run of the unit's command reads from it
unit_server=  # the unit's command run by hand, while it runs (scripts/processes.sh)
cleanup() {
    kill_group_of TERM "$unit_server"
    rm -rf "$stage"
}
trap cleanup EXIT

# A package installs below /usr; the units and the man page name that
# prefix. The package workflow configures that tree, builds it and makes
# the .deb; the install below it is what the package holds.
build=build/package
root=$stage/usr
deb=
unit=lib/systemd/system/loadgen-server@.service
files=(bin/loadgen share/man/man1/loadgen.1.gz share/man/zh_CN/man1/loadgen.1.gz
       share/bash-completion/completions/loadgen "$unit"
       libexec/loadgen/journal-filter share/doc/loadgen/changelog.gz share/doc/loadgen/copyright)
# What systemd-analyze security may rate the unit at most; docs/operations.md
# gives the same figure.
exposure_limit=1.4

# The port in a server's started line, once it is there. How soon that
# is depends on the machine's load (an emulated program starts many times
# slower on a busy host), so it waits for as long as the server runs; the
# bound of 5 minutes is only for a server that hangs before its line.
started_port() {  # file of the server's lines, the server's identity (scripts/processes.sh)
    local port=
    for _ in $(seq 3000); do
        port=$(sed -n 's/^带宽测试服务端已启动: :\([0-9]*\)$/\1/p' "$1")
        [ -n "$port" ] && break
        still_running "$2" || break
        sleep 0.1
    done
    echo "$port"
}

# A server and a client of one program on loopback, each started by a
# command ("runner": a chroot, a root's namespaces, qemu-user): the server
# on -port 0, the client dialling HOST at the port the server's started
# line gives. The server outlives its client by waiting for it, not by a
# duration that a slow start could use up: its own duration is far longer
# than the check, and it is stopped once the client has ended. A runner
# is a function, so the server runs in a process group of its own, which
# is killed whole: SIGKILL, since a server that is the first process of
# its own PID namespace ignores SIGTERM from outside. Prints the client's
# lines; fails unless the client streamed and the server still ran,
# having printed its started line and then progress reports alone.
loopback_pair() {  # runner, host to dial, file for the server's lines
    local runner=$1 host=$2 out=$3 port server identity client status=0
    set -m
    "$runner" -mode server -port 0 -dur 3600 >"$out" &
    server=$!
    set +m
    # Empty where it has ended already: it is then neither polled nor killed.
    identity=$(process_identity "$server") || true
    port=$(started_port "$out" "$identity")
    if [ -n "$port" ]; then client=$("$runner" -mode client -addr "$host:$port" -dur 1) || true; fi
    kill_group_of KILL "$identity"
    # The shell's own child, so its status, never another's; wait also
    # takes the shell's line about the killed job.
    wait "$server" 2>/dev/null || status=$?
    [ -n "$port" ] || { echo "the server did not start (status $status): $(cat "$out")" >&2; return 1; }
    [ "$status" -eq 137 ] || { echo "the server ended before its client (status $status): $(cat "$out")" >&2; return 1; }
    [ "$(tr '\r' '\n' <"$out" | grep -vxE '已压测时间：[0-9]+ 秒|')" = "带宽测试服务端已启动: :$port" ] ||
        { echo "the server printed more than its started line and progress reports:"; cat -A "$out"; return 1; } >&2
    grep -q "带宽测试客户端已连接 $host:$port" <<<"$client" &&
        grep -q "带宽测试完成，总发送 [0-9.]* MB/s" <<<"$client" || { echo "the client printed: $client" >&2; return 1; }
    echo "$client"
}

# The changelogs' newest entries are of the version project() sets.
changelogs_name_the_version() {
    local version
    version=$(loadgen_version)
    head -1 packaging/changelog | grep -qF "loadgen ($version)" ||
        { echo "packaging/changelog's newest entry is not $version" >&2; return 1; }
    head -1 packaging/rpm/changelog | grep -qE " - ${version//./\\.}-[0-9]+\$" ||
        { echo "packaging/rpm/changelog's newest entry is not $version" >&2; return 1; }
}

host_package_installs() {
    packaging/build.sh package >/dev/null
    deb=$(package_file_of package "$(host_architecture)")
    DESTDIR=$stage cmake --install "$build" >/dev/null
    for file in "${files[@]}"; do
        test -f "$root/$file" || { echo "install lacks $file" >&2; return 1; }
    done
    "$root/bin/loadgen" -dur 0 | grep -q "测试结束"
}

man_pages_render() {
    local warnings ascii_page
    warnings=$(groff -k -man -ww -z -Tutf8 "$build/loadgen.1" "$build/loadgen.zh_CN.1" 2>&1)
    [ -z "$warnings" ] || { echo "$warnings" >&2; return 1; }
    grep -q '^\.TH LOADGEN 1 ".*" "loadgen [0-9.]*"' "$build/loadgen.1" || { echo "man page lacks its version" >&2; return 1; }
    # Under LC_ALL=C man renders for ASCII: no warnings, and the Chinese lines
    # kept as code points rather than dropped.
    ascii_page=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$build/loadgen.1" 2>"$stage/man-warnings")
    [ ! -s "$stage/man-warnings" ] || { echo "man under LC_ALL=C warns:"; cat "$stage/man-warnings"; return 1; } >&2
    grep -qF '"<U+6D4B><U+8BD5>' <<<"$ascii_page" ||
        { echo "man under LC_ALL=C lost the Chinese help text" >&2; return 1; }
}

# The unit, as systemd reads it: an instance of the template, whose
# Documentation= is the man page just installed; and its exposure.
unit_verifies() {
    local units exposure
    units=$(mktemp -d -p "$stage")
    ln -s "$root/$unit" "$units/loadgen-server@5001.service"
    MANPATH=$root/share/man systemd-analyze verify "$units/loadgen-server@5001.service"
    exposure=$(systemd-analyze security --offline=true "$root/$unit" 2>&1 |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "systemd-analyze security: exposure $exposure (at most $exposure_limit)"
    awk -v e="$exposure" -v d="$exposure_limit" 'BEGIN { exit !(e != "" && e <= d) }' ||
        { echo "exposure $exposure above $exposure_limit" >&2; return 1; }
    grep -qF "rates it $exposure_limit" docs/operations.md ||
        { echo "docs/operations.md does not give the unit's exposure, $exposure_limit" >&2; return 1; }
}

# The unit's command by hand, as the sandbox runs it: an unprivileged user,
# no capabilities, no new privileges, the open-files limit it sets; its
# instance port 0, so that the started line names the port.
unit_command_runs_sandboxed() {
    local command nofile out port loadgen_pid client pid
    command=$(sed -n 's/^ExecStart=//p' "$root/$unit")
    command=${command//%i/0}
    command=${command//\/usr\//$root\/}
    nofile=$(sed -n 's/^LimitNOFILE=//p' "$root/$unit")
    out=$stage/server.out
    setsid bash -c 'ulimit -n "$1" 2>/dev/null || ulimit -n "$(ulimit -Hn)"; exec setpriv --reuid=65534 --regid=65534 --clear-groups \
        --no-new-privs --inh-caps=-all --bounding-set=-all -- sh -c "$2"' _ "$nofile" "$command" >"$out" 2>&1 &
    pid=$!
    unit_server=$(process_identity "$pid") || true
    port=$(started_port "$out" "$unit_server")
    [ -n "$port" ] || { echo "the unit's command did not start: $(cat "$out")" >&2; return 1; }
    # Anchored at the program's path: the sh -c wrapper's command line holds the
    # same words after "sh -c".
    loadgen_pid=$(pgrep -f "^$root/bin/loadgen -mode server -port 0 " | head -1)
    [ -n "$loadgen_pid" ] || { echo "no server process found" >&2; return 1; }
    [ "$(readlink "/proc/$loadgen_pid/exe")" = "$root/bin/loadgen" ] || { echo "pid $loadgen_pid is not loadgen" >&2; return 1; }
    grep -q "^CapEff:	0*$" "/proc/$loadgen_pid/status" || { echo "the server holds capabilities" >&2; return 1; }
    grep -q "^NoNewPrivs:	1$" "/proc/$loadgen_pid/status" || { echo "the server may gain privileges" >&2; return 1; }
    client=$("$root/bin/loadgen" -mode client -addr "127.0.0.1:$port" -dur 2)
    grep -q "带宽测试完成，总发送 [0-9.]* MB/s" <<<"$client" || { echo "no rate from the client: $client" >&2; return 1; }
    kill_group_of TERM "$unit_server"
    wait "$pid" 2>/dev/null || true
    unit_server=
    # Two progress reports fell due; the journal sees the started line only.
    [ "$(cat "$out")" = "带宽测试服务端已启动: :$port" ] || { echo "unexpected server output:"; cat -A "$out"; return 1; } >&2
    echo "unit command by hand: served as uid 65534 without capabilities; journal lines: $(wc -l <"$out")"
}

deb_holds_the_install() {
    local contents
    contents=$(dpkg-deb -c "$deb")
    for file in "${files[@]}"; do
        grep -q " ./usr/$file\$" <<<"$contents" || { echo "$deb lacks /usr/$file" >&2; return 1; }
    done
    dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends Description | head -6
}

# Debian's hardening flags, as hardening-check reads them off the packaged
# binary. Control flow integrity is left out: bookworm's own start files
# (crt1.o and friends) carry no CET marks, so no program linked on it has
# them, whatever it is compiled with.
deb_is_hardened() {
    local binary hardening
    binary=$(mktemp -d -p "$stage")
    dpkg-deb -x "$deb" "$binary"
    # hardening-check exits non-zero for any "no", the exempt one included.
    hardening=$( (hardening-check "$binary/usr/bin/loadgen" || true) | grep -v "Control flow integrity")
    echo "$hardening"
    if grep -q ": no" <<<"$hardening"; then
        echo "the packaged binary lacks a hardening feature" >&2
        return 1
    fi
}

# Debian's policy: the C++ runtime is the system's, not a copy of its own.
deb_shares_the_cxx_runtime() {
    # Read whole: grep -q would leave objdump writing into a closed pipe.
    grep -q 'NEEDED *libstdc++.so.6' <<<"$(objdump -p "$build/loadgen")" || { echo "the packaged program carries its own C++ runtime" >&2; return 1; }
    grep -q 'libstdc++6 (>= ' <<<"$(dpkg-deb -f "$deb" Depends)" || { echo "$deb does not depend on libstdc++6" >&2; return 1; }
}

# The same package from a second copy of the tree, built under another
# umask, time zone and locale, with the commit's time given the way a
# caller gives it: the first build took it from git itself.
deb_is_reproducible() {
    local again first_sum again_sum
    again=$(mktemp -d -p "$stage")
    git ls-files -z | xargs -0 cp --parents -t "$again"
    (cd "$again" && umask 002 && SOURCE_DATE_EPOCH=$(git -C "$OLDPWD" log -1 --format=%ct) TZ=Asia/Shanghai LC_ALL=C \
        cmake --workflow --preset package >/dev/null)
    first_sum=$(sha256sum <"$deb" | cut -c1-64)
    again_sum=$(sha256sum <"$again/$build/$(basename "$deb")" | cut -c1-64)
    [ "$first_sum" = "$again_sum" ] || { echo "two builds of one commit differ: $first_sum and $again_sum" >&2; return 1; }
    echo "reproducible: umask 022 and 002, UTC and Asia/Shanghai, C.UTF-8 and C give sha256 $first_sum"
}

# The maintainer scripts, run by dpkg into a scratch root: install, an
# administrator's enabled instance, and a purge that leaves nothing behind.
maintainer_scripts_purge_cleanly() {
    local scratch left
    scratch=$(mktemp -d -p "$stage")
    mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates" "$scratch/etc/systemd/system/multi-user.target.wants"
    touch "$scratch/var/lib/dpkg/status"
    root_dpkg() {
        dpkg --root="$scratch" --force-script-chrootless --force-depends --log=/dev/null "$@" >"$stage/dpkg.log" 2>&1 ||
            { cat "$stage/dpkg.log" >&2; return 1; }
    }
    root_dpkg -i "$deb"
    ln -s /lib/systemd/system/loadgen-server@.service "$scratch/etc/systemd/system/multi-user.target.wants/loadgen-server@5001.service"
    root_dpkg -P loadgen
    left=$(cd "$scratch" && find . -mindepth 1 ! -path './var/lib/dpkg*' ! -path ./var/lib ! -path ./var ! -path ./etc \
        ! -path ./etc/systemd ! -path ./etc/systemd/system ! -path ./etc/systemd/system/multi-user.target.wants)
    [ -z "$left" ] || { echo "a purge left:"; echo "$left"; return 1; } >&2
    echo "maintainer scripts: installed and purged into a scratch root; the enabled instance's link went with the purge"
}

# No errors and no warnings; what remains at the info level is shown.
lintian_is_clean() {
    local report
    report=$(lintian --display-info --allow-root "$deb" 2>&1 || true)
    echo "lintian:"
    echo "${report:-  (nothing)}" | sed 's/^/  /'
    if grep -qE '^[EW]: ' <<<"$report"; then
        echo "lintian reports errors or warnings" >&2
        return 1
    fi
}

# A package per cross target, from its own preset: its Architecture field,
# a Depends that covers what the binary links, and lintian clean of errors
# and warnings. Where the architecture's multiarch C++ runtime can be
# installed, dpkg-shlibdeps reads it and the runtime is shared, as on the
# host. Where it cannot (riscv64 has no Debian 12 port; s390x's must match
# the host's C library, whose security update this machine's archive may
# not carry for s390x), the program links the C++ runtime in and depends on
# the C library alone, at a version that covers its GLIBC_ symbols.
cross_debs_depend_on_what_they_link() {
    local arch triple tree cross_deb depends needed report
    for arch in $(cross_architectures); do
        triple=$(triple_of "$arch")
        command -v "$triple-g++" >/dev/null || { echo "skipping the $arch package: $triple-g++ is not installed"; continue; }
        tree=build/package-$arch
        packaging/build.sh "package-$arch" >/dev/null
        cross_deb=$(package_file_of package "$arch")
        [ "$(dpkg-deb -f "$cross_deb" Architecture)" = "$arch" ] || { echo "$cross_deb: wrong Architecture" >&2; return 1; }
        depends=$(dpkg-deb -f "$cross_deb" Depends)
        needed=$(objdump -T "$tree/loadgen" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
        dpkg --compare-versions "$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$depends")" ge "$needed" ||
            { echo "$cross_deb: Depends '$depends' is below glibc $needed" >&2; return 1; }
        if grep -q 'NEEDED *libstdc++' <<<"$(objdump -p "$tree/loadgen")"; then
            grep -q 'libstdc++6 (>= ' <<<"$depends" || { echo "$cross_deb links libstdc++ but Depends '$depends'" >&2; return 1; }
        elif [ -e "/usr/lib/$triple/libstdc++.so.6" ]; then
            echo "$cross_deb carries its own C++ runtime beside libstdc++6:$arch" >&2
            return 1
        fi
        report=$(lintian --allow-root "$cross_deb" 2>&1 || true)
        if grep -qE '^[EW]: ' <<<"$report"; then
            echo "lintian on $cross_deb:" >&2
            echo "$report" >&2
            return 1
        fi
        echo "$cross_deb: Architecture $arch, Depends $depends, lintian clean"
    done
}

# An RPM per architecture, from the rpm presets: rpmlint without errors,
# a program that asks the C library for nothing newer than the oldest
# enterprise systems the RPM is for have (glibc 2.28: RHEL 8 and its
# rebuilds, openEuler 20.03, Kylin V10), and that program run from a fresh
# Debian 11 root (glibc 2.31 and GCC 10's runtime, the generation of RHEL
# 9): the CPU load and a bandwidth pair on loopback. Another
# architecture's program runs there under qemu-user.
rpms_run_on_an_older_system() {
    source scripts/debian-root.sh
    local oldest_glibc=2.28 older=$stage/bullseye arch preset rpm_file lint unpacked program symbols requires version
    fresh_root "$older" bullseye "$stage"
    for arch in $(all_architectures); do
        preset=$(preset_of rpm "$arch")
        command -v "$(tool_for "$arch" g++)" >/dev/null || { echo "skipping the $arch RPM: no compiler"; continue; }
        logged_build "$stage/$preset.log" packaging/build.sh "$preset" || return 1
        rpm_file=$(package_file_of rpm "$arch")
        lint=$(rpmlint -r packaging/rpm/rpmlintrc "$rpm_file" 2>&1 || true)
        grep -q ' 0 errors' <<<"$lint" || { echo "rpmlint on $rpm_file:"; echo "$lint"; return 1; } >&2
        program=$older/opt/$arch/loadgen
        mkdir -p "$(dirname "$program")"
        # Into a folder of its own: the install checked above left a
        # program of the same name in the stage, which cpio would keep.
        unpacked=$(mktemp -d -p "$stage")
        rpm2cpio "$rpm_file" | (cd "$unpacked" && cpio -idu --quiet ./usr/bin/loadgen)
        mv "$unpacked/usr/bin/loadgen" "$program"
        # A static program has no dynamic symbols (objdump fails), and a
        # package that asks for no glibc has no such Requires: both are none.
        symbols=$({ objdump -T "$program" 2>/dev/null || true; } | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1 || true)
        requires=$(rpm -qp --requires "$rpm_file" 2>/dev/null | grep -oE 'GLIBC_[0-9.]+|glibc[^,]*[0-9.]+' | grep -oE '[0-9]+\.[0-9.]+' | sort -uV | tail -1 || true)
        for version in $symbols $requires; do
            dpkg --compare-versions "$version" le "$oldest_glibc" ||
                { echo "$rpm_file needs glibc $version, above $oldest_glibc" >&2; return 1; }
        done
        if [ "$arch" = "$(host_architecture)" ]; then
            run_older() { in_root "$older" "$(printf '%q ' "/opt/$arch/loadgen" "$@")"; }
        else
            run_older() { "qemu-$(cpu_of "$arch")" -L "$older" "$program" "$@"; }
        fi
        grep -q "测试结束" <<<"$(run_older -cpu 1 -dur 1)" || { echo "$rpm_file: -cpu 1 does not run on Debian 11" >&2; return 1; }
        loopback_pair run_older 127.0.0.1 "$stage/older-server.out" >/dev/null ||
            { echo "$rpm_file: the bandwidth pair does not run on Debian 11" >&2; return 1; }
        echo "$rpm_file: $(rpm -qp --qf '%{ARCH}' "$rpm_file" 2>/dev/null), highest GLIBC_ symbol ${symbols:-none}, glibc in Requires ${requires:-none};" \
            "on Debian 11 ran -cpu 1 and a loopback pair; rpmlint: $(grep -o '[0-9]* errors, [0-9]* warnings' <<<"$lint")"
    done
}

# This machine's RPM installed into a scratch root (with --nodeps: this
# machine has no RPM base system for it to depend on, and without its
# scriptlets, which would run chrooted there with no shell): it holds what
# an install holds and a program that runs, and erasing it leaves nothing.
rpm_installs_and_erases() {
    local rpm_root rpm_file rpm_listed file
    rpm_root=$(mktemp -d -p "$stage")
    rpm_file=$(package_file_of rpm "$(host_architecture)")
    # Debian's rpm warns on every install that dpkg is the system's: that goes
    # to a log, shown when rpm fails.
    root_rpm() {
        rpm --root "$rpm_root" "$@" 2>"$stage/rpm.log" || { cat "$stage/rpm.log" >&2; return 1; }
    }
    root_rpm --initdb
    root_rpm --nodeps --noscripts -i "$rpm_file"
    rpm_listed=$(root_rpm -ql loadgen)
    for file in "${files[@]}"; do
        grep -qx "/usr/$file" <<<"$rpm_listed" || { echo "the RPM lacks /usr/$file" >&2; return 1; }
        test -f "$rpm_root/usr/$file" || { echo "the RPM did not install /usr/$file" >&2; return 1; }
    done
    [ "$(stat -c %a "$rpm_root/usr/bin/loadgen")" = 755 ] || { echo "the RPM's program is not 0755" >&2; return 1; }
    "$rpm_root/usr/bin/loadgen" -dur 0 | grep -q "测试结束" || { echo "the RPM's program does not run" >&2; return 1; }
    grep -q "daemon-reload" <<<"$(rpm -qp --scripts "$rpm_file" 2>/dev/null)" || { echo "the RPM lacks its systemd scriptlets" >&2; return 1; }
    root_rpm --nodeps --noscripts -e loadgen
    [ -z "$(find "$rpm_root/usr" -type f 2>/dev/null)" ] || { echo "erasing the RPM left files" >&2; return 1; }
    echo "RPM installed into a scratch root, ran, and erased: $rpm_file"
}

# The static binary in an empty root: nothing but itself and a hosts file.
# It must resolve a name from that file and run a server and client pair.
# The tree is the image build's own (packaging/container/build.sh): one
# static tree per architecture.
static_program_runs_in_an_empty_root() {
    source scripts/static-tree.sh
    local host_arch static empty too_much status refusal
    host_arch=$(host_architecture)
    static=$(static_tree_of "$host_arch")
    build_static_tree "$host_arch" "$stage/static-build.log"
    file -b "$static/loadgen" | grep -q "statically linked" || { echo "$static/loadgen is not static" >&2; return 1; }
    empty=$(mktemp -d -p "$stage")
    mkdir -p "$empty/etc"
    cp "$static/loadgen" "$empty/loadgen"
    printf '127.0.0.1 loadgen-peer\n' >"$empty/etc/hosts"
    run_in_empty() { chroot "$empty" /loadgen "$@"; }
    loopback_pair run_in_empty loadgen-peer "$stage/static-server.out" >/dev/null ||
        { echo "static program in an empty root: no bandwidth pair" >&2; return 1; }
    # Without /proc the memory check still holds: more than the machine has is
    # refused with the figure sysinfo(2) gives, not left to mmap.
    too_much=$(awk '/^(MemTotal|SwapTotal):/ { kb += $2 } END { print int(kb / 1024) + 1024 }' /proc/meminfo)
    status=0
    refusal=$(chroot "$empty" /loadgen -mem "$too_much" -dur 0) || status=$?
    [ "$status" -eq 1 ] && grep -q "Memory error: allocate $too_much MB: cannot allocate memory ([0-9]* MB available)" <<<"$refusal" ||
        { echo "static -mem $too_much without /proc (status $status): $refusal" >&2; return 1; }
    echo "static binary in an empty root: resolved loadgen-peer from its hosts file and streamed to its own server; refused -mem $too_much without /proc"
}

check() {  # name
    local started=$SECONDS
    "$1"
    echo "$1: $((SECONDS - started)) s"
}

# The host's .deb and its install (build/package).
host_checks() {
    check changelogs_name_the_version
    check host_package_installs
    check man_pages_render
    check unit_verifies
    check unit_command_runs_sandboxed
    check deb_holds_the_install
    check deb_is_hardened
    check deb_shares_the_cxx_runtime
    check deb_is_reproducible
    check maintainer_scripts_purge_cleanly
    check lintian_is_clean
    echo "the host's package passed: $deb"
}
# Every RPM (build/rpm*); the host's is also installed and erased.
rpm_checks() {
    check rpms_run_on_an_older_system
    check rpm_installs_and_erases
}

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(host cross rpms static)
for group in "${groups[@]}"; do
    case $group in
        host) host_checks ;;
        cross) check cross_debs_depend_on_what_they_link ;;
        rpms) rpm_checks ;;
        static) check static_program_runs_in_an_empty_root ;;
        *) echo "no such group of checks: $group (host, cross, rpms or static)" >&2; exit 2 ;;
    esac
done
echo "packaging checks passed: ${groups[*]}"
