# SPDX-License-Identifier: Apache-2.0
# Fresh Debian roots for the checks that must run where a new user or an
# older system stands: a minbase root of one release with git and
# ca-certificates only, made once by debootstrap from the host's Debian
# mirror and kept as a tarball in LOADGEN_FRESH_CACHE (default
# /var/cache/loadgen/fresh-machine), then unpacked anew for each use.
# Needs root, debootstrap, tar and util-linux (unshare), which
# require_debian_roots checks for and installs (scripts/ensure-packages.sh
# sourced first).

debian_root_cache=${LOADGEN_FRESH_CACHE:-/var/cache/loadgen/fresh-machine}

# Fails unless this runs as root; installs what making and entering a root
# takes, and git to clone the commit into it.
require_debian_roots() {  # the calling script's name
    [ "$(id -u)" -eq 0 ] || { echo "$1 makes chroots and namespaces: run it as root" >&2; return 1; }
    ensure_packages debootstrap git tar util-linux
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

# The cached tarball of a release's minbase root, made on first use.
debian_root_tarball() {  # release, scratch folder for the log
    local release=$1 tarball=$debian_root_cache/$1-minbase.tar root=$2/debootstrap-$1
    mkdir -p "$debian_root_cache"
    # CI's stages run side by side, and two of them may want one release
    # first: the second waits for the first one's tarball.
    (
        flock 9
        if [ ! -f "$tarball" ]; then
            debootstrap --variant=minbase --include=git,ca-certificates "$release" "$root" "$(host_mirror)" \
                >"$2/debootstrap-$release.log" 2>&1 || { tail -20 "$2/debootstrap-$release.log" >&2; exit 1; }
            tar -C "$root" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
            rm -rf "$root"
        fi
    ) 9>"$tarball.lock" || return 1
    echo "$tarball"
}

# A fresh root of a release in a folder, with the apt sources an installed
# system of that release has: the release, its updates and its security
# archive, from the host's mirrors; unstable (sid) has only itself.
fresh_root() {  # folder, release, scratch folder
    local tarball
    tarball=$(debian_root_tarball "$2" "$3") || return 1
    mkdir -p "$1"
    tar -C "$1" -xf "$tarball"
    rm -f "$1/etc/apt/sources.list"
    cp /etc/resolv.conf "$1/etc/resolv.conf"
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
    unshare --mount --propagation private --pid --fork bash -c '
        set -e
        mount --bind "$1" "$1"
        mount -t proc proc "$1/proc"
        mount --rbind /sys "$1/sys"
        mount --rbind /dev "$1/dev"
        exec chroot "$1" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$2"' _ "$1" "$2"
}
