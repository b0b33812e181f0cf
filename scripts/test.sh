#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, checks the layout of every
# source file, then configures, builds and runs every test: a plain build,
# AddressSanitizer + UndefinedBehaviorSanitizer and ThreadSanitizer, then
# each libFuzzer target for a fixed number of inputs
# (WD_FUZZ_RUNS, default 20000) in a clang build. WD_BUILDS limits the builds
# ("plain address thread fuzz").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

packages=(cmake ninja-build g++ clang clang-format libclang-rt-14-dev pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev libvterm-dev libutf8proc-dev
          xterm xvfb xfonts-base xdotool x11-utils tmux telnet systemd haproxy)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  else
    echo "missing packages; run: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

# Every source file is laid out as the checked-in .clang-format says.
if ! git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror; then
  echo "format: the files above differ from .clang-format (clang-format -i FILE)" >&2
  exit 1
fi

jobs=$(nproc)
builds=${WD_BUILDS:-plain address thread fuzz}
all_passed=0
all_failed=0
for kind in $builds; do
  if [ "$kind" = fuzz ]; then
    echo "=== fuzz build ==="
    scripts/fuzz.sh --runs "${WD_FUZZ_RUNS:-20000}"
    continue
  fi
  dir="build-test-$kind"
  sanitize=""
  [ "$kind" = plain ] || sanitize="$kind"
  echo "=== $kind build ==="
  cmake -S . -B "$dir" -G Ninja -DWD_SANITIZE="$sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "$jobs"
  log="$dir/ctest-summary.log"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" | tee "$log"
  # "N% tests passed, F tests failed out of T"
  read -r failed total < <(sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$log" | tail -n 1)
  all_passed=$((all_passed + total - failed))
  all_failed=$((all_failed + failed))
done
# One closing line for every build's tests together.
echo "tests: $all_passed passed, $all_failed failed"
