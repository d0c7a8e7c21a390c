# SPDX-License-Identifier: Apache-2.0
# How every script builds: how many compilers cmake --build runs, and a
# build's log shown when it matters.
# Under make's job server (a stage of the CI graph, .ci/stages.mk; MAKEFLAGS
# names it) the build takes its jobs from the server, which a -j of its own
# would leave for a second pool of its own; elsewhere, one a processor.
if [[ ${MAKEFLAGS:-} == *--jobserver-auth=* ]]; then
    unset CMAKE_BUILD_PARALLEL_LEVEL
else
    export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
fi

# Runs a build with its output in a log: printed whole when the build
# fails, and only its warnings, with their context (the lines that are not
# progress), when it passes with some. Lines matching the pattern given
# with --expected are known and not shown: a static link's warnings about
# the resolver, say.
logged_build() {  # log, [--expected PATTERN,] command...
    local log=$1 expected='^$' status=0
    shift
    if [ "$1" = --expected ]; then expected=$2; shift 2; fi
    "$@" >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        cat "$log" >&2
        return "$status"
    fi
    # Read to the end, not with grep -q: a reader that quits at its first
    # match leaves the grep before it a SIGPIPE, and under pipefail that
    # reads as no warning.
    if grep 'warning:' "$log" | grep -vE "$expected" >/dev/null; then grep -v '^\[' "$log" | grep -vE "$expected" >&2; fi
    return 0
}
