#!/usr/bin/env bash
# Before/after benchmarks of two Velmo builds, in alternating turns.
#
#   bench/pair.sh BEFORE_BUILD AFTER_BUILD
#
# Each build dir is a Release build with the benchmarks (the default VELMO_BENCH=ON)
# and at least these targets built (only those of the groups that run, with SKIP):
#   bench_binary socket_bench store_bench signal_bench appstate_bench chatrelay fakechat
# e.g.  cmake -S SRC -B BUILD -G Ninja -DCMAKE_BUILD_TYPE=Release
#       cmake --build BUILD -j4 --target bench_binary socket_bench store_bench signal_bench appstate_bench \
#         chatrelay fakechat
#
# Runs ROUNDS rounds; in each round every benchmark runs once per build, the
# order of the two builds flipping from round to round (B A, A B, B A, ...)
# so a drift of the machine's load does not favour one side. The Google
# Benchmark programs run with their cases shuffled together over REPS short
# repetitions (random interleaving); the status route runs
# bench/chatrelay/status_bench.py (wrk against chatrelay and nginx, linked to
# each build's own fake chat service).
#
# Prints one table: benchmark, before median, after median, after/before,
# the ratio of the best samples (least disturbed by the shared machine), the
# round-to-round spread of each side (max-min of the per-round medians,
# relative to the median) and a verdict: "~" within noise; "slower"/"faster"
# when every round's best sample of one side beats every round's best of the
# other and both ratios agree by 3 % or more ("SLOWER" beyond 10 %).
# Raw outputs go to $OUT (default ${TMPDIR:-/tmp}/benchpair/<timestamp>);
# TABLE_ONLY=1 OUT=DIR bench/pair.sh B A prints the table of an earlier run again.
#
# Settings (environment): ROUNDS=3 REPS=8 MIN_TIME=0.1 STATUS_SECONDS=5
# STATUS_ROUNDS=2 (wrk rounds per status_bench invocation), SKIP="regex of
# benchmark groups to skip" (binary|socket|store|signal|appstate|status),
# STATUS_BENCH=path of status_bench.py (default: the after build's source tree's).
set -euo pipefail

if [ $# -ne 2 ]; then
  sed -n "2,32p" "$0" >&2
  exit 2
fi
BEFORE=$(cd "$1" && pwd)
AFTER=$(cd "$2" && pwd)
ROUNDS=${ROUNDS:-3}
REPS=${REPS:-8}
MIN_TIME=${MIN_TIME:-0.1}
STATUS_SECONDS=${STATUS_SECONDS:-5}
STATUS_ROUNDS=${STATUS_ROUNDS:-2}
SKIP=${SKIP:-^$}
OUT=${OUT:-${TMPDIR:-/tmp}/benchpair/$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$OUT"
if [ "${TABLE_ONLY:-0}" != 1 ]; then

src_of() { sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt"; }
STATUS_BENCH=${STATUS_BENCH:-$(src_of "$AFTER")/bench/chatrelay/status_bench.py}

# The programs of the groups that run (SKIP=... needs only the others).
programs_of() {
  case $1 in
    binary) echo bench/binary/bench_binary ;;
    socket) echo bench/socket/socket_bench ;;
    store) echo bench/store/store_bench ;;
    signal) echo bench/signal/signal_bench ;;
    appstate) echo bench/appstate/appstate_bench ;;
    status) echo bin/chatrelay chatlane/testsupport/fakechat ;;
  esac
}
for b in "$BEFORE" "$AFTER"; do
  for group in binary socket store signal appstate status; do
    if [[ $group =~ $SKIP ]]; then continue; fi
    for f in $(programs_of $group); do
      [ -x "$b/$f" ] || { echo "missing $b/$f: build it first (see the top of $0)" >&2; exit 2; }
    done
  done
done
if [[ ! status =~ $SKIP ]]; then
  command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 2; }
  [ -x /usr/sbin/nginx ] || command -v nginx >/dev/null || { echo "nginx is missing (apt-get install nginx)" >&2; exit 2; }
fi

load() { cut -d' ' -f1-3 /proc/loadavg; }
describe() {
  local s; s=$(src_of "$1")
  echo "$(git -C "$s" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$s" diff --quiet HEAD 2>/dev/null || echo '+dirty') $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$1/CMakeCache.txt") $(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$1/CMakeCache.txt")"
}

{
  echo "date:   $(date -u '+%F %T UTC')   host: $(nproc) cores   load average: $(load)"
  echo "before: $BEFORE ($(describe "$BEFORE"))"
  echo "after:  $AFTER ($(describe "$AFTER"))"
  echo "rounds $ROUNDS; google-benchmark --benchmark_repetitions=$REPS --benchmark_min_time=$MIN_TIME (interleaved);"
  echo "status_bench --rounds $STATUS_ROUNDS --seconds $STATUS_SECONDS ($STATUS_BENCH)"
  echo "raw outputs: $OUT"
} | tee "$OUT/header.txt"

gb() {  # gb GROUP BUILD LABEL ROUND PROGRAM
  local group=$1 build=$2 label=$3 round=$4 prog=$5
  "$build/$prog" --benchmark_min_time="$MIN_TIME" --benchmark_repetitions="$REPS" \
    --benchmark_enable_random_interleaving=true --benchmark_format=json \
    >"$OUT/$group-$label-r$round.json" 2>"$OUT/$group-$label-r$round.err"
}

status() {  # status BUILD LABEL ROUND
  local build=$1 label=$2 round=$3
  (cd "$OUT" && timeout 300 python3 "$STATUS_BENCH" --bin "$build/bin/chatrelay" \
     --fakechat "$build/chatlane/testsupport/fakechat" \
     --rounds "$STATUS_ROUNDS" --seconds "$STATUS_SECONDS") \
    >"$OUT/status-$label-r$round.txt" 2>&1 || { echo "status_bench failed ($label, round $round):" >&2; cat "$OUT/status-$label-r$round.txt" >&2; return 1; }
}

one() {  # one GROUP BUILD LABEL ROUND
  case $1 in
    binary) gb binary "$2" "$3" "$4" bench/binary/bench_binary ;;
    socket) gb socket "$2" "$3" "$4" bench/socket/socket_bench ;;
    store) gb store "$2" "$3" "$4" bench/store/store_bench ;;
    signal) gb signal "$2" "$3" "$4" bench/signal/signal_bench ;;
    appstate) gb appstate "$2" "$3" "$4" bench/appstate/appstate_bench ;;
    status) status "$2" "$3" "$4" ;;
  esac
}

start=$(date +%s)
for r in $(seq 1 "$ROUNDS"); do
  for group in binary socket store signal appstate status; do
    if [[ $group =~ $SKIP ]]; then continue; fi
    if (( r % 2 == 1 )); then order="before after"; else order="after before"; fi
    for label in $order; do
      if [ $label = before ]; then build=$BEFORE; else build=$AFTER; fi
      one "$group" "$build" "$label" "$r"
    done
  done
  echo "round $r done at +$(( $(date +%s) - start )) s, load average: $(load)" | tee -a "$OUT/header.txt"
done
echo "load average at the end: $(load)" | tee -a "$OUT/header.txt"
fi

python3 - "$OUT" "$ROUNDS" <<'EOF'
import glob, json, os, re, statistics, sys

out, rounds = sys.argv[1], int(sys.argv[2])
# Which time each group is judged by: socket and store wait on other threads
# and the disk (wall time); codec and Signal are single-threaded CPU work;
# app-state is judged by both (its rows say which).
FIELD = {"binary": ["cpu_time"], "socket": ["real_time"], "store": ["real_time"], "signal": ["cpu_time"],
         "appstate": ["real_time", "cpu_time"]}
# data[(group, case)][label][round] = list of samples; unit[(group, case)] = unit
data, unit, higher_better = {}, {}, set()

def add(key, label, rnd, v, u, hb=False):
    data.setdefault(key, {"before": {}, "after": {}})[label].setdefault(rnd, []).append(v)
    unit[key] = u
    if hb:
        higher_better.add(key)

for path in sorted(glob.glob(os.path.join(out, "*-r*.json"))):
    group, label, rnd = re.match(r"(\w+)-(before|after)-r(\d+)\.json", os.path.basename(path)).groups()
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") == "iteration":
            for field in FIELD[group]:
                name = b["run_name"] if len(FIELD[group]) == 1 else f"{b['run_name']} [{field.split('_')[0]}]"
                add((group, name), label, int(rnd), b[field], b["time_unit"])

MIB = r"([\d.]+) MiB"
for path in sorted(glob.glob(os.path.join(out, "status-*-r*.txt"))):
    label, rnd = re.match(r"status-(before|after)-r(\d+)\.txt", os.path.basename(path)).groups()
    rnd, text = int(rnd), open(path).read()
    for c, n, ratio in re.findall(r"round \d+: chatrelay\s+([\d.]+) req/s\s+nginx\s+([\d.]+) req/s\s+ratio ([\d.]+)", text):
        add(("status", "chatrelay GET /v1/status"), label, rnd, float(c), "req/s", True)
        add(("status", "nginx, same run (peer)"), label, rnd, float(n), "req/s", True)
        add(("status", "chatrelay / nginx"), label, rnd, float(c) / float(n), "x", True)
    m = re.search(r"resident idle .*?: " + MIB, text)
    if m:
        add(("status", "chatrelay RSS idle"), label, rnd, float(m.group(1)), "MiB")
    m = re.search(r"resident after .*?: " + MIB, text)
    if m:
        add(("status", "chatrelay RSS after load"), label, rnd, float(m.group(1)), "MiB")

def fmt(v):
    return f"{v:.0f}" if abs(v) >= 1000 else f"{v:.1f}" if abs(v) >= 10 else f"{v:.3f}"

rows = []
for key in sorted(data, key=lambda k: (["binary", "socket", "store", "signal", "appstate", "status"].index(k[0]), k[1])):
    side = data[key]
    if not side["before"] or not side["after"]:
        continue
    hb = key in higher_better
    best = max if hb else min  # the least disturbed sample: fastest time, highest rate
    med = {l: statistics.median([v for vs in side[l].values() for v in vs]) for l in side}
    rmed = {l: [statistics.median(vs) for vs in side[l].values()] for l in side}
    rbest = {l: [best(vs) for vs in side[l].values()] for l in side}
    spread = {l: (max(rmed[l]) - min(rmed[l])) / med[l] for l in side}
    ratio = med["after"] / med["before"]
    bratio = best(rbest["after"]) / best(rbest["before"])
    # Beyond noise: the best sample of every round of one side beats that of
    # every round of the other (a load spike slows a round's median, rarely
    # its best sample), and the medians agree on the direction, by 3 % or more.
    sep_up = min(rbest["after"]) > max(rbest["before"])
    sep_down = max(rbest["after"]) < min(rbest["before"])
    verdict = "~"
    if (sep_up or sep_down) and (sep_up == (ratio > 1)) and abs(bratio - 1) >= 0.03 and abs(ratio - 1) >= 0.03:
        worse = (1 / ratio if hb else ratio) > 1
        verdict = ("slower" if worse else "faster") if unit[key] not in ("MiB", "req/s", "x") else \
                  ("more" if sep_up else "less") if unit[key] == "MiB" else ("lower" if worse else "higher")
        if worse and (1 / min(ratio, bratio) if hb else min(ratio, bratio)) > 1.10:
            verdict = verdict.upper()
    rows.append((f"{key[0]}: {key[1]}", unit[key], fmt(med["before"]), fmt(med["after"]), f"{ratio:.3f}",
                 f"{bratio:.3f}", f"{spread['before'] * 100:.0f}%", f"{spread['after'] * 100:.0f}%", verdict))

head = ("benchmark", "unit", "before median", "after median", "after/before", "best A/B", "spread B", "spread A", "verdict")
w = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
lines = ["  ".join(c.ljust(w[i]) if i in (0, 1, 8) else c.rjust(w[i]) for i, c in enumerate(r)) for r in [head] + rows]
lines.insert(1, "-" * len(lines[0]))
table = "\n".join(lines)
print()
print(table)
print()
print("median over all samples (repetitions x rounds); best A/B = after's best sample / before's best (min time,")
print("max rate); spread = (max - min) of the per-round medians / median. Verdict: '~' within noise; otherwise")
print("every round's best sample of one side beats every round's best of the other, the medians agree, both")
print("differ by >= 3 %; upper case when both ratios are > 10 % worse. Lower is better for times and MiB.")
open(os.path.join(out, "table.txt"), "w").write(open(os.path.join(out, "header.txt")).read() + "\n" + table + "\n")
EOF
