# SPDX-License-Identifier: Apache-2.0
# For the scripts that need Debian packages. ensure_packages checks
# for what each package named in "$@" brings: the command itself where the
# package is a program, so that a host without dpkg (or with the tools
# from elsewhere) passes when the commands are there. Only what is missing
# is named: installed with apt-get when run as root on Debian, otherwise
# listed, with the apt-get line where there is apt-get.

# The command a package brings, or nothing for a library or data package,
# which only dpkg can look up.
package_command() {  # package
    case $1 in
        lib*:* | lib*-dev | googletest | netbase | base-files) ;;
        g++-*) echo "${1#g++-}-g++" ;;
        groff-base) echo groff ;;
        man-db) echo man ;;
        util-linux) echo setpriv ;;
        procps) echo pgrep ;;
        perl-base) echo perl ;;
        devscripts) echo hardening-check ;;
        dpkg-dev) echo dpkg-shlibdeps ;;
        binutils) echo objdump ;;
        coreutils) echo sha256sum ;;
        iproute2) echo ip ;;
        vde2) echo vde_switch ;;
        systemd) echo systemd-analyze ;;
        qemu-user) echo qemu-aarch64 ;;
        qemu-system-x86) echo qemu-system-x86_64 ;;
        e2fsprogs) echo mkfs.ext4 ;;
        nodejs) echo node ;;
        slurm-client) echo sbatch ;;
        *) echo "$1" ;;
    esac
}

package_present() {  # package
    local command
    command=$(package_command "$1")
    if [ -n "$command" ]; then
        # The system's folders too: a user's PATH on Debian leaves them
        # out, and mkfs.ext4 lives there.
        PATH="$PATH:/usr/sbin:/sbin" command -v "$command" >/dev/null 2>&1 && return 0
        # A package's program that is not on PATH counts as missing, even
        # where dpkg says it is installed: a removed file, or a path without it.
        return 1
    fi
    if command -v dpkg-query >/dev/null 2>&1; then
        grep -q "install ok installed" <<<"$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)"
    else
        # Without dpkg a library cannot be looked up here: the build that
        # needs it finds it or says that it is missing.
        return 0
    fi
}

ensure_packages() {
    local missing=()
    for package in "$@"; do
        package_present "$package" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ -n "${LOADGEN_PACKAGES_INSTALLED:-}" ]; then
        echo "missing ${missing[*]}, after scripts/install-everything.sh installed what CI needs: add it there" >&2
        return 1
    fi
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        echo "installing ${missing[*]}" >&2
        if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null; then
            apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
        fi
    elif command -v apt-get >/dev/null; then
        echo "missing packages: ${missing[*]}; install them with: sudo apt-get install ${missing[*]}" >&2
        return 1
    else
        echo "missing: ${missing[*]} (Debian's package names; install what your system calls them)" >&2
        return 1
    fi
}

# Lets apt install packages of a foreign architecture ("arm64", ...) beside
# the machine's own, as the cross builds' GoogleTest packages are.
ensure_architecture() {
    local arch=$1
    # Read whole, not piped: grep -q leaves at its match, and a writer still
    # writing then fails the pipe under pipefail, on a busy machine only.
    grep -qx "$arch" <<<"$(dpkg --print-foreign-architectures)" && return 0
    if [ -n "${LOADGEN_PACKAGES_INSTALLED:-}" ]; then
        echo "architecture $arch is not enabled, after scripts/install-everything.sh enabled what CI needs: add it there" >&2
        return 1
    fi
    if [ "$(id -u)" -eq 0 ]; then
        echo "adding architecture $arch" >&2
        dpkg --add-architecture "$arch" && apt-get update -qq >/dev/null
    else
        echo "architecture $arch is not enabled; enable it with: sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
        return 1
    fi
}

# The target's shared C++ runtime as a multiarch package (libstdc++6:<arch>),
# for dpkg-shlibdeps to read when it packs for that architecture. Where it
# cannot be installed, that is said and nothing fails: the package then
# links the runtime in (CMakeLists.txt).
ensure_cxx_runtime_of() {  # debian-arch
    ensure_architecture "$1"
    ensure_packages "libstdc++6:$1" 2>/dev/null || echo "libstdc++6:$1 cannot be installed here" >&2
}
