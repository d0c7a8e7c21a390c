# SPDX-License-Identifier: Apache-2.0
# Sourced by the benchmarks. The machine is shared and noisy, so every
# figure is taken over several rounds, alternating with its peer, and
# shown as the median with the range.

# Reads numbers, one a line; prints "median low high".
median_range() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "nan nan nan"; exit }
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        print m, v[1], v[NR] }'
}

# "median (low-high)" of the numbers given as arguments, with printf format $1.
shown() {
    local format=$1
    shift
    read -r m lo hi < <(printf '%s\n' "$@" | median_range)
    printf "$format ($format-$format)" "$m" "$lo" "$hi"
}

# The median of the numbers given as arguments.
median() { printf '%s\n' "$@" | median_range | awk '{ print $1 }'; }
