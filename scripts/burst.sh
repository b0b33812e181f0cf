#!/usr/bin/env bash
# A burst of output on a slow line: one TCP session paced at a given speed
# (default 9600 bits per second, 10 bits a byte) whose program writes a
# burst (default: seq 1 100000) and exits; prints the program's bytes, the
# bytes that reached the far end and the time until the session ended.
# Usage: scripts/burst.sh [BAUD [COMMAND...]]   (needs socat)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
baud=${1:-9600}
shift || true
command=("$@")
((${#command[@]})) || command=(seq 1 100000)
cmake -S "$top" -B "$top/build" -G Ninja -DWD_BUILD_BENCH=OFF >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target wdhost >/dev/null
dir=$(mktemp -d)
trap 'kill "$host" 2>/dev/null || true; rm -rf "$dir"' EXIT
"$top/build/host/wdhost" --listen 127.0.0.1:0 --baud "$baud" --terminal vt420 --stats \
  -- "${command[@]}" 2>"$dir/log" &
host=$!
for _ in $(seq 100); do
  port=$(sed -n 's/^wdhost: listening on port //p' "$dir/log")
  [ -n "$port" ] && break
  sleep 0.1
done
program=$("${command[@]}" | wc -c)
start=$(date +%s.%N)
line=$(socat -u tcp:127.0.0.1:"$port" - | wc -c)
end=$(date +%s.%N)
kill -INT "$host"
wait "$host" || true
awk -v p="$program" -v l="$line" -v s="$start" -v e="$end" -v b="$baud" 'BEGIN {
  printf "program output   %d bytes\n", p
  printf "on the line      %d bytes (%.2f%%)\n", l, 100 * l / p
  printf "session time     %.1f s at %d bit/s (the output unchanged would take %.0f s)\n",
         e - s, b, p * 10 / b
}'
