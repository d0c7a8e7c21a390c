#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# clang-tidy with .clang-tidy over every C++ source of the release tree
# (its compile_commands.json); any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure-packages.sh
ensure_packages clang-tidy
[ -f build/compile_commands.json ] || cmake --preset release >/dev/null
git ls-files -z '*.cpp' ':!:fuzz/*' | xargs -0 -n 4 -P "$(nproc)" clang-tidy -p build --quiet 2>/dev/null
echo "clang-tidy: no findings"
