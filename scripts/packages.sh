# SPDX-License-Identifier: Apache-2.0
# The one list of the Debian packages that the project's scripts need,
# grouped by what needs them. A script asks for its needs by name
# (ensure_needs suite packaging); scripts/install-everything.sh installs
# every need's packages at once, before CI's first build. A package is
# added here, under the need that wants it, and nowhere else. Only the
# packages that follow from an architecture (its compiler, its GoogleTest,
# its C++ runtime) come from scripts/architectures.sh instead.
# Sources scripts/ensure-packages.sh.
source "$(dirname "${BASH_SOURCE[0]}")/ensure-packages.sh"

# The packages of one need; fails for a need this list does not have.
packages_for() {  # need
    case $1 in
        # ./run.sh: the program alone
        build) echo cmake g++ make ;;
        # the tests compiled (Debian unstable's compiler builds only this)
        test-build) echo "$(packages_for build) googletest libgtest-dev" ;;
        # ./test.sh: the test suite, with the two-host and delayed-link tests
        suite) echo "$(packages_for test-build) socat iproute2 netbase vde2 e2fsprogs" ;;
        # scripts/suite-beside-hogs.sh
        hogs) echo stress-ng util-linux ;;
        sanitizers) echo clang libclang-rt-14-dev ;;
        # the cross suites under qemu-user, with GoogleTest built from source
        # where Debian has no port
        emulation) echo qemu-user googletest ;;
        # .ci/stages.mk: the release trees of one architecture share objects
        shared-objects) echo ccache ;;
        format) echo clang-format ;;
        tidy) echo clang-tidy ;;
        thread-safety) echo cmake make clang ;;
        # packaging/build.sh: a .deb's Depends, an RPM
        deb) echo dpkg-dev file ;;
        rpm) echo rpm file ;;
        # packaging/check.sh
        packaging) echo cmake dpkg-dev file groff-base man-db systemd util-linux procps perl-base devscripts binutils \
            coreutils git lintian rpm rpmlint cpio qemu-user debootstrap tar ;;
        # packaging/release.sh
        release) echo rpm dpkg-dev binutils tar gzip coreutils ;;
        # packaging/container/build.sh and the image's tests under runc
        image) echo buildah skopeo umoci runc containerd jq iproute2 binutils netbase base-files tar ;;
        # deploy/kubernetes/check.sh
        manifests) echo yq jq nodejs npm ;;
        # scripts/debian-root.sh: fresh Debian roots, and the commit cloned in
        roots) echo debootstrap git tar util-linux ;;
        # scripts/guest-machine.sh: the booted guests
        guests) echo e2fsprogs iproute2 qemu-system-x86 socat ;;
        # deploy/slurm/check.sh: a controller and three nodes in namespaces
        slurm) echo "$(packages_for build) slurmctld slurmd slurm-client munge iproute2 util-linux coreutils" ;;
        *)
            echo "packages_for: no need called $1 (scripts/packages.sh lists them)" >&2
            return 1
            ;;
    esac
}

# Every need of the list, for scripts/install-everything.sh.
all_needs() {
    echo build test-build suite hogs sanitizers emulation shared-objects format tidy thread-safety deb rpm packaging release image \
        manifests roots guests slurm
}

# The packages of each need named, a line a need; fails for a need the
# list does not have.
packages_of_needs() {  # need...
    local need
    for need in "$@"; do packages_for "$need" || return 1; done
}

# ensure_packages over the packages of each need named.
ensure_needs() {  # need...
    local list packages=()
    list=$(packages_of_needs "$@") || return 1
    read -r -d '' -a packages <<<"$list" || true
    ensure_packages "${packages[@]}"
}
