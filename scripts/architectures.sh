# SPDX-License-Identifier: Apache-2.0
# The one table of architectures, cmake/architectures, read as shell
# functions: every script that names an architecture, its compiler, its
# presets or its names elsewhere asks here.
architectures_table=$(dirname "${BASH_SOURCE[0]}")/../cmake/architectures

# This machine's Debian architecture (amd64 where there is no dpkg).
host_architecture() {
    dpkg --print-architecture 2>/dev/null || echo amd64
}

# Every architecture of the table, this machine's first.
all_architectures() {
    echo "$(host_architecture)" $(cross_architectures)
}

# The Debian architectures other than this machine's, in the table's order.
cross_architectures() {
    awk '!/^#/ && NF { print $1 }' "$architectures_table" | grep -vx "$(host_architecture)"
}

# The GNU triple of Debian's compiler for an architecture; fails for one
# the table does not hold.
triple_of() {  # debian-arch
    local triple
    triple=$(awk -v arch="$1" '!/^#/ && $1 == arch { print $2 }' "$architectures_table")
    [ -n "$triple" ] || { echo "no such architecture here: $1" >&2; return 1; }
    echo "$triple"
}

# Whether Debian 12 has a port of the architecture (packages for it).
has_debian_port() {  # debian-arch
    awk -v arch="$1" '!/^#/ && $1 == arch { found = $3 == "port" } END { exit !found }' "$architectures_table"
}

# A tool of the compiler for an architecture ("g++", "strip"): the
# machine's own for amd64, Debian's cross tool (aarch64-linux-gnu-g++)
# for the others.
tool_for() {  # debian-arch, tool
    if [ "$1" = amd64 ]; then
        echo "$2"
    else
        echo "$(triple_of "$1")-$2"
    fi
}

# The package of Debian's C++ compiler for an architecture: the machine's
# own, g++, for its architecture, the cross compiler (g++-aarch64-linux-gnu)
# for the others.
compiler_package_of() {  # debian-arch
    local triple
    triple=$(triple_of "$1") || return 1
    if [ "$1" = "$(host_architecture)" ]; then echo g++; else echo "g++-${triple//_/-}"; fi
}

# The processor of an architecture as GNU and qemu-user name it (aarch64,
# arm, s390x): qemu-<cpu> runs its programs.
cpu_of() {  # debian-arch
    local triple
    triple=$(triple_of "$1") || return 1
    echo "${triple%%-*}"
}

# The preset of a kind (package, rpm) for an architecture: the kind's own
# name for this machine's, kind-<arch> for the others.
preset_of() {  # kind, debian-arch
    if [ "$2" = "$(host_architecture)" ]; then echo "$1"; else echo "$1-$2"; fi
}

# RPM's name for an architecture (x86_64, armv7hl, ...).
rpm_architecture_of() {  # debian-arch
    awk -v arch="$1" '!/^#/ && $1 == arch { print $4 }' "$architectures_table"
}

# The OCI platform's architecture and variant (arm and v7 for armhf; no
# variant for the others), as buildah's --arch and --variant take them.
oci_architecture_of() {  # debian-arch
    awk -v arch="$1" '!/^#/ && $1 == arch { split($5, platform, "/"); print platform[1] }' "$architectures_table"
}
oci_variant_of() {  # debian-arch
    awk -v arch="$1" '!/^#/ && $1 == arch { split($5, platform, "/"); print platform[2] }' "$architectures_table"
}
