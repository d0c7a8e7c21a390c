#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds build/loadgen when needed, then runs it with the given options:
#   ./run.sh -cpu 2 -dur 10
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_needs build
source scripts/build-loadgen.sh
exec build/loadgen "$@"
