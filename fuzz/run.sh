#!/usr/bin/env bash
# Builds the option parser fuzzer with clang and runs it for a bounded time
# (seconds, default 60) from the committed seed corpus. Fails on any crash
# or broken invariant.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build/fuzz
mkdir -p "$out" fuzz/corpus-work
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I. -Itests \
    fuzz/options_fuzzer.cpp run/options.cpp run/integer_value.cpp run/quote.cpp tests/support/unquote.cpp \
    -o "$out/options_fuzzer"
# New finds go to a scratch folder; the committed seeds stay as they are.
"$out/options_fuzzer" -max_total_time="$seconds" -max_len=512 -timeout=5 -print_final_stats=1 \
    -artifact_prefix="$out/" fuzz/corpus-work fuzz/corpus 2>&1 | tail -15
