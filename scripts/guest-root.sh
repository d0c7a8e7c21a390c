# SPDX-License-Identifier: Apache-2.0
# A bootable Debian guest of one release, for scripts/guest-machine.sh: the
# minbase root of scripts/debian-root.sh with Debian's kernel, systemd as
# init, runc and the tools an operator has at hand, made once and kept in
# the same cache as a tarball, then unpacked anew into a disk image for
# each boot. The guest's network is qemu's user network: a static address,
# no resolver, nothing that waits for a link.
# Sourced after scripts/ensure-packages.sh and scripts/debian-root.sh.

guest_packages=(linux-image-amd64 systemd-sysv dbus udev kmod initramfs-tools e2fsprogs procps iproute2 runc)

# The cached tarball of a release's guest root (scripts/debian-root.sh's
# cached_tarball); its name carries the package list and the configuration,
# so that a changed one makes a new tarball.
guest_root_tarball() {  # release, scratch folder
    local digest
    digest=$(echo "${guest_packages[*]} $(declare -f make_guest_root configure_guest_root)" | sha256sum | cut -c1-12)
    cached_tarball "$debian_root_cache/$1-guest-$digest.tar" "$2/guest-$1" make_guest_root "$1" "$2"
}

# The minbase root with the guest's packages, configured to boot.
make_guest_root() {  # folder, release, scratch folder
    fresh_root "$1" "$2" "$3" || return 1
    in_root "$1" "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ${guest_packages[*]}" \
        >"$3/guest-$2-apt.log" 2>&1 || { tail -30 "$3/guest-$2-apt.log" >&2; return 1; }
    configure_guest_root "$1"
}

# What an installed system has that a chroot does not: a root file system
# in fstab, a name, a network, a console, and no password prompt between
# the boot and the suite.
configure_guest_root() {  # folder
    local root=$1
    echo '/dev/vda / ext4 rw,errors=remount-ro 0 1' >"$root/etc/fstab" && echo guest >"$root/etc/hostname" &&
        printf '127.0.0.1 localhost\n127.0.1.1 guest\n::1 localhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts" &&
        : >"$root/etc/resolv.conf" && mkdir -p "$root/etc/systemd/network" || return 1
    cat >"$root/etc/systemd/network/10-user-network.network" <<'NETWORK' || return 1
[Match]
Name=en* eth*

[Network]
Address=10.0.2.15/24
Gateway=10.0.2.2
NETWORK
    in_root "$root" 'systemctl enable systemd-networkd >/dev/null 2>&1; systemctl mask systemd-networkd-wait-online.service apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer >/dev/null 2>&1; passwd -d root >/dev/null; apt-get clean'
}
