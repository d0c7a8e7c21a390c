#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a C or C++ file differs from what .clang-format makes of it.
# clang-format -i on the file fixes it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_needs format
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "formatting: every C and C++ file is as .clang-format has it"
