#!/usr/bin/env bash
# Builds what the session host needs and runs it on its defaults (the user's
# shell on the user's terminal). Arguments are passed to wdhost. The build's
# progress and any compiler errors show on standard error; a failed build
# ends the script with its status.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
log="$top/build/configure.log"
mkdir -p "$top/build"
echo "run.sh: configuring $top/build" >&2
if ! cmake -S "$top" -B "$top/build" -G Ninja -DWD_BUILD_BENCH=OFF >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: configuring failed (the output above is in $log)" >&2
  exit 1
fi
# Only the host and the driver library it loads: the tests are not needed.
target=wdhost
[ -f "$top/host/main.cpp" ] || target=wdprobe
echo "run.sh: building $target" >&2
if ! cmake --build "$top/build" --target "$target" -j "$(nproc)" >&2; then
  echo "run.sh: the build failed (the compiler's messages are above)" >&2
  exit 1
fi
if [ -x "$top/build/host/wdhost" ]; then
  exec "$top/build/host/wdhost" "$@"
fi
exec "$top/build/tools/wdprobe" "$top/build/wd/libwdvt420.so"
