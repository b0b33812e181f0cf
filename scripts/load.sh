#!/usr/bin/env bash
# Load: 256 concurrent TCP sessions on loopback in one wdhost process, each
# child printing about 4 KB of text per second for 20 s. Reports output bytes
# per second, host CPU and memory per session, and checks every session's
# final screen. Arguments go to wdload (--sessions, --seconds, --rate,
# --modern).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build-load" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWD_BUILD_BENCH=OFF >/dev/null
cmake --build "$top/build-load" -j "$(nproc)" --target wdload wdhost wdvt420 >/dev/null
exec "$top/build-load/tools/wdload" "$@"
