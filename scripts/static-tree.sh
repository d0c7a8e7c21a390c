# SPDX-License-Identifier: Apache-2.0
# For the builds of the static program: build_static_tree builds the
# tree of one architecture, build/static-<arch>, with its preset
# static-<arch>. Needs scripts/packages.sh and scripts/architectures.sh
# sourced first.
source "$(dirname "${BASH_SOURCE[0]}")/build-jobs.sh"

static_tree_of() {  # arch
    echo "build/static-$1"
}

# The program linked fully static, with its man page and the other files
# an install holds. The build's own status decides: a failed compile must
# not leave an earlier binary to be packed. The resolver calls are what
# glibc warns of in a static link, and /etc/hosts and DNS need no shared
# library: those warnings are not shown. With LOADGEN_STATIC_TREES=made,
# as in CI, where one stage makes each tree before the stages that pack
# it, the tree is only used, never built again beside another user.
build_static_tree() {  # arch, log file
    local arch=$1 log=$2
    if [ "${LOADGEN_STATIC_TREES:-}" = made ]; then
        [ -x "$(static_tree_of "$arch")/loadgen" ] ||
            { echo "$(static_tree_of "$arch") has no program: its stage made none" >&2; return 1; }
        return 0
    fi
    ensure_needs build
    ensure_packages "$(compiler_package_of "$arch")"
    logged_build "$log" --expected "statically linked applications requires" \
        cmake --workflow --preset "static-$arch" || { echo "static build for $arch failed" >&2; return 1; }
}
