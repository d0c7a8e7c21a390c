# SPDX-License-Identifier: Apache-2.0
# Fresh Debian roots for the checks that must run where a new user or an
# older system stands: a minbase root of one release with git and
# ca-certificates only, made once by debootstrap from the host's Debian
# mirror and kept as a tarball in LOADGEN_FRESH_CACHE (default
# /var/cache/loadgen/fresh-machine), then unpacked anew for each use.
# Pointed at an empty folder, LOADGEN_FRESH_CACHE makes a run find nothing
# an earlier one left, as on a new machine (the manifest check keeps npm's
# downloads there too, deploy/kubernetes/check.sh).
# Needs root, debootstrap, tar and util-linux (unshare), which
# require_debian_roots checks for and installs (scripts/packages.sh
# sourced first).

debian_root_cache=${LOADGEN_FRESH_CACHE:-/var/cache/loadgen/fresh-machine}

# Fails unless this runs as root; installs what making and entering a root
# takes, and git to clone the commit into it.
require_debian_roots() {  # the calling script's name
    [ "$(id -u)" -eq 0 ] || { echo "$1 makes chroots and namespaces: run it as root" >&2; return 1; }
    ensure_needs roots
}

# The first Debian mirror of the host's apt sources (deb822 or one-line),
# and its security mirror.
host_mirror() {
    local mirror
    mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '/^URIs:/ && $2 !~ /security/ { print $2; exit }')
    [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $2 !~ /security/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
    echo "${mirror:-http://deb.debian.org/debian}"
}
host_security_mirror() {
    local mirror
    mirror=$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
        grep -o 'http[^ ]*security[^ ]*' | head -1)
    echo "${mirror:-http://deb.debian.org/debian-security}"
}

# A tarball of the cache: made the first time it is asked for, by a maker
# that fills a scratch folder, and printed. CI's stages run side by side
# and two of them may ask for one tarball first: the second waits on the
# first one's lock. The lock lives in the cache, so the cache is made
# before anything else: a stage must not lean on another having made it.
# The maker runs where set -e does not hold (under || and in a command
# substitution), so it and every step here check their own status, and a
# tarball is kept only when all of them passed.
cached_tarball() {  # tarball, scratch folder to fill, maker, the maker's arguments...
    local tarball=$1 root=$2 maker=$3
    shift 3
    mkdir -p "$(dirname "$tarball")" || return 1
    (
        flock 9 || exit 1
        [ -f "$tarball" ] && exit 0
        rm -rf "$root" "$tarball.part"
        if ! { mkdir -p "$root" && "$maker" "$root" "$@" && tar -C "$root" -cf "$tarball.part" . &&
            mv "$tarball.part" "$tarball"; }; then
            rm -rf "$root" "$tarball.part"
            exit 1
        fi
        rm -rf "$root"
    ) 9>"$tarball.lock" || return 1
    echo "$tarball"
}

# A release's minbase root, by debootstrap from the host's mirror.
debootstrap_root() {  # folder, release, scratch folder for the log
    debootstrap --variant=minbase --include=git,ca-certificates "$2" "$1" "$(host_mirror)" \
        >"$3/debootstrap-$2.log" 2>&1 || { tail -20 "$3/debootstrap-$2.log" >&2; return 1; }
}

# The cached tarball of a release's minbase root.
debian_root_tarball() {  # release, scratch folder for the log
    cached_tarball "$debian_root_cache/$1-minbase.tar" "$2/debootstrap-$1" debootstrap_root "$1" "$2"
}

# A fresh root of a release in a folder, with the apt sources an installed
# system of that release has: the release, its updates and its security
# archive, from the host's mirrors; unstable (sid) has only itself.
fresh_root() {  # folder, release, scratch folder
    local tarball
    tarball=$(debian_root_tarball "$2" "$3") || return 1
    mkdir -p "$1" && tar -C "$1" -xf "$tarball" && rm -f "$1/etc/apt/sources.list" &&
        cp /etc/resolv.conf "$1/etc/resolv.conf" || return 1
    if [ "$2" = sid ]; then
        printf 'deb %s sid main\n' "$(host_mirror)" >"$1/etc/apt/sources.list"
        return
    fi
    cat >"$1/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $(host_mirror)
Suites: $2 $2-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $(host_security_mirror)
Suites: $2-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
}

# A command in a root, as root logs in there: its own mount and PID
# namespaces, / a mount point, /proc its own, /dev and /sys the host's.
# Nothing it mounts or starts outlives it.
in_root() {  # folder, command
    root_session "$1" "$2" ''
}

# in_root, failing where the command left a process running in the root,
# with each one's command line. The PID namespace ends those with it; in a
# root without one of its own (a plain chroot, a container whose runtime
# leaves them) they would go on running, so the check comes before it ends.
in_root_leaving_nothing() {  # folder, command
    root_session "$1" "$2" check
}

# The namespaces' first process mounts and becomes the command in the
# root; asked to check, it runs the command instead and then lists what
# else of the namespace still runs: every process but itself (pid 1), bar
# the zombies it has yet to reap.
root_session() {  # folder, command, "check" to look for leftovers
    unshare --mount --propagation private --pid --fork bash -c '
        set -e
        mount --bind "$1" "$1"
        mount -t proc proc "$1/proc"
        mount --rbind /sys "$1/sys"
        mount --rbind /dev "$1/dev"
        login=(/usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$2")
        [ "$3" = check ] || exec chroot "$1" "${login[@]}"
        status=0
        chroot "$1" "${login[@]}" || status=$?
        # The processes of the namespace but pid 1, the subshell that looks
        # and the zombies, a line each. A daemon ended just before the
        # command returned may still be on its way out: what is left is
        # looked at again for up to 2 s.
        still_running() {
            local process pid state command
            for process in "$1"/proc/[0-9]*; do
                pid=${process##*/}
                [ "$pid" != 1 ] && [ "$pid" != "$BASHPID" ] || continue
                state=$(sed -E "s/.*\) (.).*/\1/" "$process/stat" 2>/dev/null) || continue
                [ "$state" != Z ] || continue
                command=$(tr "\0" " " <"$process/cmdline" 2>/dev/null) || true
                echo "left running in the root: $pid ${command% }"
            done
        }
        for _ in $(seq 20); do
            left=$(still_running "$1")
            [ -n "$left" ] || break
            sleep 0.1
        done
        if [ -n "$left" ]; then
            echo "$left" >&2
            [ "$status" -ne 0 ] || status=1
        fi
        exit "$status"' _ "$1" "$2" "$3"
}
