#!/bin/bash
# How fast the session host keeps up with a program writing as fast as it
# can, against tmux and a bare pseudo-terminal, in one run. Each program runs
# in a pty of 80x24 that tools/ptyrun drains as fast as it can:
#
#   bare    the program alone on the pty
#   wdhost  wdhost --terminal xterm (pass-through) running the program
#   tmux    a tmux client on the pty, its private server running the program
#
# For each program: its output in MB, the program's own run time under each
# host (seconds), the host's CPU time per MB of output (user + system time
# of the host's processes from /proc/PID/stat: wdhost; the tmux client and
# server), and the two ratios the host aims at: wdhost's CPU per MB against
# tmux's (goal at most 0.5) and the program's run time under wdhost against
# the bare pty (goal at most 1.1).
#
# The host, the program and the drain run on cores of their own
# (HOST_CPU, PROGRAM_CPU, DRAIN_CPU; default 1, 2, 3). RUNS (default 3)
# runs of each; the figures are medians. A run is the program bare, under
# wdhost and under tmux one after another, and the two ratios are the
# medians of each run's own: a shared machine's speed drifts between runs
# more than it does within one. BUILD (default build-release) is
# configured as a Release build and built if it lacks wdhost.
#
# usage: scripts/host-speed.sh [PROGRAM-NAME...]   (cat seq yes ls; default all)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-release}
RUNS=${RUNS:-3}
HOST_CPU=${HOST_CPU:-1}
PROGRAM_CPU=${PROGRAM_CPU:-2}
DRAIN_CPU=${DRAIN_CPU:-3}

for tool in tmux taskset awk; do
  command -v "$tool" >/dev/null || { echo "host-speed: $tool is needed" >&2; exit 1; }
done
if [ ! -x "$BUILD/host/wdhost" ] || [ ! -x "$BUILD/tools/ptyrun" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD" -j6 wdhost wdvt420 ptyrun
fi
WDHOST=$(realpath "$BUILD/host/wdhost")
DRIVER=$(realpath "$BUILD/wd/libwdvt420.so")
PTYRUN=$(realpath "$BUILD/tools/ptyrun")

WORK=$(mktemp -d /tmp/host-speed.XXXXXX)
SOCKET=host-speed-$$
cleanup() {
  tmux -L "$SOCKET" kill-server 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A 20 MB text: the system's C headers, over and over.
TEXT=$WORK/text
while [ "$(stat -c %s "$TEXT" 2>/dev/null || echo 0)" -lt $((20 << 20)) ]; do
  cat /usr/include/*.h >>"$TEXT"
done
truncate -s $((20 << 20)) "$TEXT"

declare -A PROGRAMS=(
  [cat]="cat $TEXT"
  [seq]="seq 1 3000000"
  [yes]="yes | head -c 50M"
  [ls]="ls -l --color=always -R /usr"
)
NAMES=("$@")
[ ${#NAMES[@]} -gt 0 ] || NAMES=(cat seq yes ls)

# The program inside the host: its run time in ms, then (after the host has
# had a second to draw what is left) the host process's CPU ms, into $2.
wrapper() {
  local program=$1 result=$2
  cat <<EOF
s=\$(date +%s%N); taskset -c $PROGRAM_CPU sh -c '$program'; e=\$(date +%s%N)
sleep 1
echo "\$(( (e - s) / 1000000 )) \$PPID \$(awk '{ print \$14 + \$15 }' /proc/\$PPID/stat)" >$result
EOF
}

field() { # field NAME LINE
  sed -n "s/.*\\b$1=\\([0-9-]*\\).*/\\1/p" <<<"$2"
}

median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

TICK=$(getconf CLK_TCK)
printf "%-5s %8s %8s %8s %8s %11s %11s %9s %9s\n" program MB "bare s" "wdhost s" "tmux s" \
  "wdhost ms" "tmux ms" "cpu/tmux" "run/bare"
printf "%-5s %8s %8s %8s %8s %11s %11s %9s %9s\n" "" "" "" "" "" "per MB" "per MB" "(<=0.5)" "(<=1.1)"
for name in "${NAMES[@]}"; do
  program=${PROGRAMS[$name]:-}
  [ -n "$program" ] || { echo "host-speed: no program $name" >&2; exit 2; }
  bytes=$(sh -c "$program" | wc -c)
  mb=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }')
  : >"$WORK/bare" ; : >"$WORK/wdhost" ; : >"$WORK/tmux"
  : >"$WORK/wdhost-cpu" ; : >"$WORK/tmux-cpu"
  : >"$WORK/cpu-ratio" ; : >"$WORK/run-ratio"
  for ((run = 0; run < RUNS; run++)); do
    result=$WORK/result
    # bare
    rm -f "$result"
    taskset -c "$DRAIN_CPU" "$PTYRUN" -- sh -c "$(wrapper "$program" "$result")" >/dev/null
    awk '{ print $1 }' "$result" >>"$WORK/bare"
    # wdhost: its own CPU, read by ptyrun when it exits
    rm -f "$result"
    line=$(taskset -c "$DRAIN_CPU" "$PTYRUN" -- taskset -c "$HOST_CPU" "$WDHOST" --driver "$DRIVER" \
      --terminal xterm -- sh -c "$(wrapper "$program" "$result")")
    awk '{ print $1 }' "$result" >>"$WORK/wdhost"
    field cpu_ms "$line" >>"$WORK/wdhost-cpu"
    # tmux: the client's CPU (ptyrun) and the server's (the program's parent)
    rm -f "$result"
    line=$(TERM=xterm-256color taskset -c "$DRAIN_CPU" "$PTYRUN" -- taskset -c "$HOST_CPU" \
      tmux -L "$SOCKET" -f /dev/null new-session -x 80 -y 24 "$(wrapper "$program" "$result")")
    read -r ms _ serverTicks <"$result"
    echo "$ms" >>"$WORK/tmux"
    echo $(($(field cpu_ms "$line") + serverTicks * 1000 / TICK)) >>"$WORK/tmux-cpu"
    paste "$WORK/wdhost-cpu" "$WORK/tmux-cpu" | tail -1 |
      awk '{ print ($2 > 0 ? $1 / $2 : 0) }' >>"$WORK/cpu-ratio"
    paste "$WORK/wdhost" "$WORK/bare" | tail -1 | awk '{ print ($2 > 0 ? $1 / $2 : 0) }' >>"$WORK/run-ratio"
  done
  bare=$(median <"$WORK/bare")
  wd=$(median <"$WORK/wdhost")
  tm=$(median <"$WORK/tmux")
  wdcpu=$(median <"$WORK/wdhost-cpu")
  tmcpu=$(median <"$WORK/tmux-cpu")
  cpuRatio=$(median <"$WORK/cpu-ratio")
  runRatio=$(median <"$WORK/run-ratio")
  awk -v n="$name" -v mb="$mb" -v bare="$bare" -v wd="$wd" -v tm="$tm" -v wc="$wdcpu" -v tc="$tmcpu" \
    -v cr="$cpuRatio" -v rr="$runRatio" 'BEGIN {
    printf "%-5s %8s %8.2f %8.2f %8.2f %11.1f %11.1f %9.2f %9.2f\n", n, mb, bare / 1000, wd / 1000,
      tm / 1000, wc / mb, tc / mb, cr, rr }'
done
