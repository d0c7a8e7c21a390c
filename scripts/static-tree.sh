# SPDX-License-Identifier: Apache-2.0
# Sourced by the builds of the static program (packaging/container/build.sh,
# packaging/release.sh): build_static_tree configures and builds one tree
# per architecture, build/static-<arch> (another parent folder with
# LOADGEN_STATIC_TREES, for a build from nothing), shared by them and by
# packaging/check.sh. Needs scripts/ensure-packages.sh and
# scripts/architectures.sh sourced first.

static_tree_of() {  # arch
    echo "${LOADGEN_STATIC_TREES:-build}/static-$1"
}

# The program linked fully static, with its man page and the other files
# an install holds. The build's own status decides: a failed compile must
# not leave an earlier binary to be packed. The log is filtered only for
# display: the resolver calls are what glibc warns of in a static link, and
# /etc/hosts and DNS need no shared library.
build_static_tree() {  # arch, log file
    local arch=$1 log=$2 triple tree
    triple=$(triple_of "$arch") tree=$(static_tree_of "$arch")
    if [ "$arch" = amd64 ]; then
        ensure_packages g++ cmake
        cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DLOADGEN_STATIC=ON -DLOADGEN_TESTS=OFF >/dev/null
    else
        ensure_packages "g++-${triple}" cmake
        cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DLOADGEN_STATIC=ON -DLOADGEN_TESTS=OFF \
            --toolchain "$PWD/cmake/cross.cmake" -DLOADGEN_TRIPLE="$triple" >/dev/null
    fi
    local status=0
    cmake --build "$tree" -j"$(nproc)" >"$log" 2>&1 || status=$?
    grep -v "statically linked applications requires" "$log" | grep -E "error:|warning:" >&2 || true
    if [ "$status" -ne 0 ]; then
        cat "$log" >&2
        echo "static build for $arch failed" >&2
        return "$status"
    fi
}
