# SPDX-License-Identifier: Apache-2.0
# How many compilers cmake --build runs, for every script that builds.
# Under make's job server (a stage of the CI graph, .ci/stages.mk; MAKEFLAGS
# names it) the build takes its jobs from the server, which a -j of its own
# would leave for a second pool of its own; elsewhere, one a processor.
if [[ ${MAKEFLAGS:-} == *--jobserver-auth=* ]]; then
    unset CMAKE_BUILD_PARALLEL_LEVEL
else
    export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
fi
