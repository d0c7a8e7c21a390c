# SPDX-License-Identifier: Apache-2.0
# A bootable Debian guest of one release, for scripts/guest-machine.sh: the
# minbase root of scripts/debian-root.sh with Debian's kernel, systemd as
# init, runc and the tools an operator has at hand, made once and kept in
# the same cache as a tarball, then unpacked anew into a disk image for
# each boot. The guest's network is qemu's user network: a static address,
# no resolver, nothing that waits for a link.
# Sourced after scripts/ensure-packages.sh and scripts/debian-root.sh.

guest_packages=(linux-image-amd64 systemd-sysv dbus udev kmod initramfs-tools e2fsprogs procps iproute2 runc)

# The cached tarball of a release's guest root, made on first use; its name
# carries the package list, so that a changed list makes a new one.
guest_root_tarball() {  # release, scratch folder
    local release=$1 base tarball root=$2/guest-$1
    tarball=$debian_root_cache/$release-guest-$(echo "${guest_packages[*]} $(declare -f configure_guest_root)" | sha256sum | cut -c1-12).tar
    (
        flock 9
        if [ ! -f "$tarball" ]; then
            rm -rf "$root"
            fresh_root "$root" "$release" "$2" || exit 1
            in_root "$root" "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ${guest_packages[*]}" \
                >"$2/guest-$release-apt.log" 2>&1 || { tail -30 "$2/guest-$release-apt.log" >&2; exit 1; }
            configure_guest_root "$root"
            tar -C "$root" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
            rm -rf "$root"
        fi
    ) 9>"$tarball.lock" || return 1
    echo "$tarball"
}

# What an installed system has that a chroot does not: a root file system
# in fstab, a name, a network, a console, and no password prompt between
# the boot and the suite.
configure_guest_root() {  # folder
    local root=$1
    echo '/dev/vda / ext4 rw,errors=remount-ro 0 1' >"$root/etc/fstab"
    echo guest >"$root/etc/hostname"
    printf '127.0.0.1 localhost\n127.0.1.1 guest\n::1 localhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
    : >"$root/etc/resolv.conf"
    mkdir -p "$root/etc/systemd/network"
    cat >"$root/etc/systemd/network/10-user-network.network" <<'NETWORK'
[Match]
Name=en* eth*

[Network]
Address=10.0.2.15/24
Gateway=10.0.2.2
NETWORK
    in_root "$root" 'systemctl enable systemd-networkd >/dev/null 2>&1; systemctl mask systemd-networkd-wait-online.service apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer >/dev/null 2>&1; passwd -d root >/dev/null; apt-get clean'
}
