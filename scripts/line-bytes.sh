#!/usr/bin/env bash
# Bytes on the line for each recorded program (tests/data/*.cast, or the
# traces given as arguments), replayed through the driver with the default
# output delay: the program's own output, the driver's stream, what a
# terminal with the rectangle functions gets (pass-through: glyphs as UTF-8)
# and what one without them gets (rewriting), with the ratio of the last two;
# then the stream the line optimizer makes of the driver's for a VT420, and
# what tmux 3.3a sends its client for the same recording (played with its
# timing into a tmux pane in a pseudo-terminal of the same size, TERM=vt420,
# status line off, counted from when the client has drawn its first screen
# until the last one has settled), with the ratio of those two. tmux's count
# leaves its start-up out; "started" is the optimized stream with the
# driver's start-up likewise left out (the bytes a replay of no output at
# all sends for a page of that size: the setup string and the first
# screen), and the last ratio is that against tmux.
#
# --no-tmux leaves the tmux column out (it plays every recording in real
# time, one after the other: a few minutes). tmux needs the vt420 terminfo
# entry (Debian: ncurses-term).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build" -G Ninja -DWD_BUILD_BENCH=OFF >/dev/null
cmake --build "$top/build" -j 6 --target wdhost wdvt420 >/dev/null
host="$top/build/host/wdhost"

fTmux=1
if [[ ${1:-} == --no-tmux ]]; then
  fTmux=0
  shift
fi

# One counter of a replay's --stats report: replay TRACE NAME OPTION....
stat() {
  local trace=$1 name=$2
  shift 2
  "$host" --replay "$trace" "$@" --output /dev/null --stats 2>&1 |
    awk -v name="$name" 'index($0, name) == 1 { print $NF }'
}

# What tmux writes to its client for one recording (python3, tmux).
tmux_bytes() {
  python3 - "$1" <<'PY'
import fcntl, json, os, pty, select, struct, subprocess, sys, tempfile, termios, time

PLAYER = r'''
import json, os, sys, time
trace, go, done = sys.argv[1:4]
lines = open(trace, encoding="utf-8").read().splitlines()
while not os.path.exists(go):
    time.sleep(0.02)
start = time.time()
out = sys.stdout.buffer
for line in lines[1:]:
    if not line.strip():
        continue
    at, code, data = json.loads(line)
    if code != "o":
        continue
    delay = start + at - time.time()
    if delay > 0:
        time.sleep(delay)
    out.write(data.encode("utf-8", "surrogateescape"))
    out.flush()
open(done, "w").close()
time.sleep(600)
'''

trace = sys.argv[1]
header = json.loads(open(trace, encoding="utf-8").readline())
cols, rows = header["width"], header["height"]
work = tempfile.mkdtemp(prefix="line-bytes-")
go, done = os.path.join(work, "go"), os.path.join(work, "done")
player, conf = os.path.join(work, "play.py"), os.path.join(work, "tmux.conf")
open(player, "w").write(PLAYER)
open(conf, "w").write("set -g status off\n")
sock = "line-bytes-%d" % os.getpid()
master, slave = pty.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
env = dict(os.environ, TERM="vt420")
env.pop("TMUX", None)
client = subprocess.Popen(
    ["tmux", "-L", sock, "-f", conf, "new-session", "%s %s %s %s %s" % (sys.executable, player, trace, go, done)],
    stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True,
    preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
os.close(slave)
count = 0

def pump(quiet, limit):
    # Reads what the client writes until it has been quiet for `quiet`
    # seconds or `limit` seconds have passed.
    global count
    deadline, last = time.time() + limit, time.time()
    while time.time() < deadline:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                return
            if not data:
                return
            count += len(data)
            last = time.time()
        elif time.time() - last >= quiet:
            return

pump(1.0, 10)  # the client's start-up
startup = count
open(go, "w").close()
deadline = time.time() + 600
while not os.path.exists(done) and time.time() < deadline:
    pump(0.2, 0.2)
pump(1.0, 10)
subprocess.run(["tmux", "-L", sock, "kill-server"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    client.wait(timeout=5)
except subprocess.TimeoutExpired:
    client.kill()
os.close(master)
for name in os.listdir(work):
    os.unlink(os.path.join(work, name))
os.rmdir(work)
print(count - startup)
PY
}

# The driver's start-up on a page of the recording's size: what a replay of
# the recording's header alone sends.
startup_bytes() {
  local empty
  empty=$(mktemp --suffix=.cast)
  head -n 1 "$1" >"$empty"
  stat "$empty" "line bytes" --terminal vt420
  rm -f "$empty"
}

traces=("$@")
((${#traces[@]})) || traces=("$top"/tests/data/*.cast)
if ((fTmux)); then
  # Every recording plays in real time, one after the other (tmux's bytes
  # depend on how its output is timed, so nothing else should compete).
  dir=$(mktemp -d)
  for trace in "${traces[@]}"; do
    tmux_bytes "$trace" >"$dir/$(basename "$trace")"
  done
fi
printf '%-12s %8s %8s %12s %9s %6s %9s %8s %8s %6s %7s\n' program output driver pass-through \
  rewriting ratio optimized started tmux ratio started
sumOpt=0 sumStarted=0 sumTmux=0
for trace in "${traces[@]}"; do
  raw=$(stat "$trace" "console bytes in" --exact)
  driver=$(stat "$trace" "line bytes" --exact --terminal vt420)
  pass=$(stat "$trace" "line bytes" --exact --terminal xterm)
  rewrite=$(stat "$trace" "line bytes" --exact --terminal basic)
  optimized=$(stat "$trace" "line bytes" --terminal vt420)
  started=$((optimized - $(startup_bytes "$trace")))
  tmux=0
  ((fTmux)) && tmux=$(cat "$dir/$(basename "$trace")")
  sumOpt=$((sumOpt + optimized))
  sumStarted=$((sumStarted + started))
  sumTmux=$((sumTmux + tmux))
  awk -v n="$(basename "$trace" .cast)" -v raw="$raw" -v d="$driver" -v p="$pass" -v r="$rewrite" \
    -v o="$optimized" -v s="$started" -v t="$tmux" \
    'BEGIN { printf "%-12s %8d %8d %12d %9d %6.2f %9d %8d %8s %6s %7s\n", n, raw, d, p, r, r / p, o,
             s, t ? t : "-", t ? sprintf("%.2f", o / t) : "-", t ? sprintf("%.2f", s / t) : "-" }'
done
if ((fTmux)); then
  rm -rf "$dir"
  awk -v o="$sumOpt" -v s="$sumStarted" -v t="$sumTmux" \
    'BEGIN { printf "%-12s %8s %8s %12s %9s %6s %9d %8d %8d %6.2f %7.2f\n", "sum", "", "", "", "", "",
             o, s, t, o / t, s / t }'
fi
