# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts that need Debian packages (run.sh, test.sh,
# packaging/check.sh, packaging/container/build.sh, deploy/kubernetes/check.sh,
# scripts/check-format.sh, scripts/check-tidy.sh): installs the packages named
# in "$@" that are missing, when run as root; otherwise says what to install.
ensure_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        echo "installing ${missing[*]}" >&2
        if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null; then
            apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
        fi
    else
        echo "missing packages: ${missing[*]}; install them with: sudo apt-get install ${missing[*]}" >&2
        return 1
    fi
}

# Lets apt install packages of a foreign architecture ("arm64", ...) beside
# the machine's own, as the cross builds' GoogleTest packages are.
ensure_architecture() {
    local arch=$1
    dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "adding architecture $arch" >&2
        dpkg --add-architecture "$arch" && apt-get update -qq >/dev/null
    else
        echo "architecture $arch is not enabled; enable it with: sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
        return 1
    fi
}
