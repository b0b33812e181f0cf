#!/usr/bin/env bash
# Builds what the session host needs and runs it on its defaults (the user's
# shell on the user's terminal). Arguments are passed to wdhost.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build" -G Ninja -DWD_BUILD_BENCH=OFF >/dev/null
cmake --build "$top/build" -j "$(nproc)" >/dev/null
if [ -x "$top/build/host/wdhost" ]; then
  exec "$top/build/host/wdhost" "$@"
fi
exec "$top/build/tools/wdprobe" "$top/build/wd/libwdvt420.so"
