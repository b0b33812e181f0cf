#!/usr/bin/env bash
# Taking a detached session up again, over a Unix-domain socket and over TCP,
# at 80x24 and 132x48: the time from the new connection until the far
# terminal (the VT420 model) shows the whole page, the time until the
# driver's first byte (its reset of the terminal), and the bytes it took
# (one drawing of the page; nothing after it).
# A Release build of wdhost and bench/host_attach_bench; the arguments go to
# the benchmark (for example --benchmark_filter=Unix).
# Usage: scripts/attach-speed.sh [BENCHMARK OPTIONS...]   (JOBS: build jobs)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build-release" -j "${JOBS:-$(nproc)}" --target wdhost host_attach_bench \
  >/dev/null
exec "$top/build-release/bench/host_attach_bench" "$@"
