# SPDX-License-Identifier: Apache-2.0
# For the builds of the static program: build_static_tree builds the
# tree of one architecture, build/static-<arch>, with its preset
# static-<arch>. Needs scripts/ensure-packages.sh and
# scripts/architectures.sh sourced first.

static_tree_of() {  # arch
    echo "build/static-$1"
}

# The program linked fully static, with its man page and the other files
# an install holds. The build's own status decides: a failed compile must
# not leave an earlier binary to be packed. The log is filtered only for
# display: the resolver calls are what glibc warns of in a static link, and
# /etc/hosts and DNS need no shared library.
build_static_tree() {  # arch, log file
    local arch=$1 log=$2
    local compiler
    compiler=$(compiler_package_of "$arch")
    ensure_packages "$compiler" cmake
    local status=0
    cmake --workflow --preset "static-$arch" >"$log" 2>&1 || status=$?
    grep -v "statically linked applications requires" "$log" | grep -E "error:|warning:" >&2 || true
    if [ "$status" -ne 0 ]; then
        cat "$log" >&2
        echo "static build for $arch failed" >&2
        return "$status"
    fi
}
