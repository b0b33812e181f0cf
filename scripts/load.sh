#!/usr/bin/env bash
# Load on one listening wdhost process, on a Release build.
#
#   scripts/load.sh [WDLOAD-OPTION...]
#       256 concurrent TCP sessions on loopback, each child printing about
#       4 KB of text per second for 20 s: output bytes per second, host and
#       client CPU, memory per session, every session's final screen checked.
#       Options go to wdload (--sessions, --seconds, --rate, --modern, --show).
#   scripts/load.sh --idle [N,N,...]
#       idle sessions (256, 1000 and 10000 unless given): the listener's
#       threads, descriptors, mappings and memory at each count and per
#       session; where the machine's limits refuse a session, the count it
#       reached and the refusal.
#   scripts/load.sh --churn [N]
#       N short sessions one after another, 16 at a time (10000 unless given):
#       the listener's threads, descriptors, mappings and memory at the start,
#       after a warm-up, halfway and at the end.
# Options after the mode go to wdcensus (--at-once K, -- WDHOST-OPTION...).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build-load" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWD_BUILD_BENCH=OFF >/dev/null
cmake --build "$top/build-load" -j "$(nproc)" --target wdload wdcensus wdhost wdvt420 >/dev/null
case "${1:-}" in
--idle)
    shift
    counts=256,1000,10000
    if [[ $# -gt 0 && $1 != -* ]]; then
        counts=$1
        shift
    fi
    exec "$top/build-load/tools/wdcensus" --idle "$counts" "$@"
    ;;
--churn)
    shift
    count=10000
    if [[ $# -gt 0 && $1 != -* ]]; then
        count=$1
        shift
    fi
    exec "$top/build-load/tools/wdcensus" --churn "$count" --at-once 16 "$@"
    ;;
esac
exec "$top/build-load/tools/wdload" "$@"
