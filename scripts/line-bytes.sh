#!/usr/bin/env bash
# Bytes on the line for each recorded program (tests/data/*.cast, or the
# traces given as arguments), replayed through the driver with the default
# output delay: the program's own output, the driver's stream, what a
# terminal with the rectangle functions gets (pass-through: glyphs as UTF-8)
# and what one without them gets (rewriting), with the ratio of the last two.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build" -G Ninja -DWD_BUILD_BENCH=OFF >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target wdhost wdvt420 >/dev/null
host="$top/build/host/wdhost"

# One counter of a replay's --stats report: replay TRACE TERMINAL NAME.
stat() {
  "$host" --replay "$1" --terminal "$2" --output /dev/null --stats 2>&1 |
    awk -v name="$3" 'index($0, name) == 1 { print $NF }'
}

traces=("$@")
((${#traces[@]})) || traces=("$top"/tests/data/*.cast)
printf '%-16s %10s %10s %12s %10s %8s\n' program output driver pass-through rewriting ratio
for trace in "${traces[@]}"; do
  raw=$(stat "$trace" vt420 "console bytes in")
  driver=$(stat "$trace" vt420 "line bytes")
  pass=$(stat "$trace" xterm "line bytes")
  rewrite=$(stat "$trace" basic "line bytes")
  awk -v n="$(basename "$trace" .cast)" -v raw="$raw" -v d="$driver" -v p="$pass" -v r="$rewrite" \
    'BEGIN { printf "%-16s %10d %10d %12d %10d %8.2f\n", n, raw, d, p, r, r / p }'
done
