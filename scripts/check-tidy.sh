#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# clang-tidy with .clang-tidy over every C++ source of the release
# preset's compile commands, configured into a tree of its own (build/tidy),
# so that it runs beside a build of build/ rather than after it; any finding
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_needs tidy
# Without the tests' precompiled headers: clang-tidy reads each source
# with the includes it names, not with a header a compiler forced in.
cmake --preset release -B build/tidy -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
git ls-files -z '*.cpp' ':!:fuzz/*' | xargs -0 -n 4 -P "$(nproc)" clang-tidy -p build/tidy --quiet 2>/dev/null
echo "clang-tidy: no findings"
