#!/usr/bin/env python3
"""The journal's cost beside its floor, for one or more vigil builds, in
interleaved rounds.

For each build (a build directory holding bin/vigil and
bin/vigil_journal_floor) and each round, on the same file of lean events
(replay_bench.py's generator, or --input):

  vigil replay --input FILE                       wall and CPU seconds
  vigil replay --input FILE --journal J           the same, from a fresh J
                                                  (after `sync`, so the
                                                  previous journal's pages
                                                  are not being written back)
  vigil_journal_floor J OUT                       the floor's own seconds
                                                  (each build's own, or the
                                                  one --floor names for all)

Every command runs under `taskset -c CPUS`, the same cores for every build
(--cpus; by default the two cores idlest over half a second when the run
starts), so the builds share one place on a machine others load.

The builds run in turn within a round, the order reversed every other round
(A B, B A, ...), so a drift of the machine's load favours no build. Prints,
per build, the minimum, median and quartiles of each figure and of the ratio
replay --journal / (replay + floor) per round, on wall and on CPU time (user
+ system; the floor's are those of its timed loop); for a second build, the
ratio of its round's ratio to the first build's in the same round (paired,
so a drift of the load between rounds cancels); and the load average before
and after.

With --callgrind N, the same ratio in instructions, which the load does not
move: each build's replay without and with the journal on the first N
events, under callgrind (user-mode instructions, whole program), and the
floor's timed pass alone (--toggle-collect on its hash_and_write) over the
journal written. The kernel's share of a write is not in these counts.

With --layout, the objects inside the events' tasks (the nested task
aside) are laid out otherwise than generated (the same members and values, so the same decisions):
  first-odd  the first event of each combination of task members keeps its
             objects' keys as generated, every later one has them reversed
             (the journal's plans are made from a layout met only once);
  half       every other event has its task's objects' keys reversed.

Usage: journal_pair.py [--events N] [--rounds R] [--input FILE] [--dir DIR]
                       [--floor PROGRAM] [--cpus LIST] [--callgrind N]
                       [--layout as-generated|first-odd|half]
                       BUILD [BUILD...]
"""

import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay_bench  # noqa: E402


def cpu_times():
    """Per CPU: (idle, total) jiffies from /proc/stat."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            parts = line.split()
            if parts[0].startswith("cpu") and parts[0] != "cpu":
                v = [int(x) for x in parts[1:]]
                out[int(parts[0][3:])] = (v[3] + v[4], sum(v))
    return out


def idlest_cpus(count, seconds=0.5):
    """The `count` CPUs (allowed to this process) idlest over `seconds`."""
    allowed = os.sched_getaffinity(0)
    a = cpu_times()
    time.sleep(seconds)
    b = cpu_times()
    idle = {c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]) for c in b if c in a and c in allowed}
    best = sorted(idle, key=lambda c: -idle[c])[:count]
    return ",".join(str(c) for c in sorted(best))


def pinned(cmd, cpus):
    return ["taskset", "-c", cpus] + cmd if cpus else cmd


def timed(cmd):
    """Wall, user and system seconds of one command."""
    start = time.monotonic()
    with tempfile.TemporaryFile() as errfile:
        # Standard error goes to a file, not a pipe: a pipe read only after
        # the wait would stop a child that writes more than its buffer.
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=errfile)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
        errfile.seek(0)
        err = errfile.read().decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(cmd)} failed: {err}")
    return wall, usage.ru_utime, usage.ru_stime


def floor_of(build, floor):
    return floor or os.path.join(build, "bin", "vigil_journal_floor")


def one_round(build, events, work, floor=None, cpus=None):
    vigil = os.path.join(build, "bin", "vigil")
    journal = os.path.join(work, "journal.jsonl")
    plain = timed(pinned([vigil, "replay", "--input", events], cpus))
    if os.path.exists(journal):
        os.remove(journal)
    subprocess.run(["sync"], check=True)
    with_journal = timed(pinned([vigil, "replay", "--input", events, "--journal", journal], cpus))
    out = subprocess.run(pinned([floor_of(build, floor), journal, os.path.join(work, "floor.jsonl")], cpus),
                         capture_output=True, text=True, check=True)
    f = json.loads(out.stdout)
    return {"plain wall": plain[0], "plain user": plain[1], "plain sys": plain[2],
            "plain cpu": plain[1] + plain[2], "journal wall": with_journal[0], "journal user": with_journal[1],
            "journal sys": with_journal[2], "journal cpu": with_journal[1] + with_journal[2], "floor": f["seconds"],
            "floor hash": f["hashSeconds"], "floor user": f["userSeconds"], "floor sys": f["systemSeconds"],
            "floor cpu": f["userSeconds"] + f["systemSeconds"], "records": f["records"]}


def quartiles(v):
    """min, first quartile, median, third quartile, max."""
    if len(v) < 2:
        return v[0], v[0], v[0], v[0], v[0]
    q = statistics.quantiles(v, n=4, method="inclusive")
    return min(v), q[0], q[1], q[2], max(v)


def summary(v, digits=2):
    lo, q1, med, q3, hi = quartiles(v)
    return f"{lo:.{digits}f} / {med:.{digits}f} [{q1:.{digits}f}-{q3:.{digits}f}]"


def relaid(src, dst, layout):
    """Writes the events of `src` to `dst` with their task's objects' keys
    reversed as `layout` asks (see the docstring)."""
    seen = set()
    with open(src) as f, open(dst, "w") as out:
        for n, line in enumerate(f):
            event = json.loads(line)
            task = event.get("task")
            if isinstance(task, dict):
                combination = tuple(task)
                if layout == "half":
                    flip = n % 2 == 1
                else:
                    flip = combination in seen
                    seen.add(combination)
                if flip:
                    for k, v in task.items():
                        if isinstance(v, dict) and k != "task":
                            task[k] = dict(reversed(list(v.items())))
            out.write(json.dumps(event, separators=(",", ":")))
            out.write("\n")


def callgrind_ir(cmd, work, name, cpus, toggle=None):
    """User-mode instructions of `cmd` under callgrind (only inside the
    functions `toggle` names, when given)."""
    out = os.path.join(work, f"callgrind.{name}")
    vg = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
    if toggle:
        vg.append(f"--toggle-collect={toggle}")
    proc = subprocess.run(pinned(vg + cmd, cpus), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(cmd)} under callgrind failed: {proc.stderr[-2000:]}")
    total = None
    with open(out) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                total = int(line.split()[1])
    os.remove(out)
    if not total:
        sys.exit(f"{' '.join(cmd)}: no instructions counted"
                 + (f" inside {toggle} (a floor built before it had that function?)" if toggle else ""))
    return total


def instructions(builds, events, count, work, floor, cpus):
    """Instructions of replay, replay --journal and the floor's timed pass
    on the first `count` events, for each build."""
    part = os.path.join(work, f"events-{count}.jsonl")
    with open(events) as src, open(part, "w") as dst:
        for i, line in enumerate(src):
            if i >= count:
                break
            dst.write(line)
    rows = []
    for b in builds:
        vigil = os.path.join(b, "bin", "vigil")
        journal = os.path.join(work, "journal-cg.jsonl")
        if os.path.exists(journal):
            os.remove(journal)
        plain = callgrind_ir([vigil, "replay", "--input", part], work, "plain", cpus)
        with_journal = callgrind_ir([vigil, "replay", "--input", part, "--journal", journal], work, "journal", cpus)
        fl = callgrind_ir([floor_of(b, floor), journal, os.path.join(work, "floor-cg.jsonl")], work, "floor", cpus,
                          toggle="*hash_and_write*")
        os.remove(journal)
        rows.append((plain, with_journal, fl))
    print(f"instructions (callgrind, user mode), {count} events; per event in brackets")
    print(f"{'build':<40}{'replay':>22}{'replay --journal':>22}{'floor pass':>22}{'journal adds':>22}"
          f"{'beyond floor':>22}{'ratio':>8}")
    for i, (p, j, fl) in enumerate(rows):
        cells = [p, j, fl, j - p, j - p - fl]
        figures = "".join(f"{c / 1e6:.2f} M ({c / count:.0f})".rjust(22) for c in cells)
        print(f"{chr(ord('A') + i)} {builds[i][-38:]:<38}" + figures + f"{j / (p + fl):.4f}".rjust(8))
    return rows


def report(args, builds, label, rows):
    """The figures of the timed rounds."""
    keys = ["plain wall", "journal wall", "floor", "plain user", "plain sys", "journal user", "journal sys",
            "floor user", "floor sys", "floor hash"]
    print(f"{args.rounds} rounds, {rows[0][0]['records']} journal records; seconds, min / median [quartiles]")
    for i in builds:
        print(f"  {label[i]}")
    print(f"  {'':<14}" + "".join(f"{chr(ord('A') + i):>26}" for i in builds))
    for k in keys:
        print(f"  {k:<14}" + "".join(f"{summary([x[k] for x in rows[i]]):>26}" for i in builds))

    def ratios(i, key):
        rs = rows[i]
        if key == "wall":
            return [x["journal wall"] / (x["plain wall"] + x["floor"]) for x in rs]
        return [x["journal cpu"] / (x["plain cpu"] + x["floor cpu"]) for x in rs]

    print("ratio replay --journal / (replay + floor), per round: min / median [quartiles]")
    for i in builds:
        print(f"  {chr(ord('A') + i)}  wall {summary(ratios(i, 'wall'), 3)}   cpu {summary(ratios(i, 'cpu'), 3)}")
    for i in builds[1:]:
        for key in ("wall", "cpu"):
            paired = [y / x for x, y in zip(ratios(0, key), ratios(i, key))]
            print(f"  {chr(ord('A') + i)}'s ratio / A's in the same round, {key}: {summary(paired, 3)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--events", type=int, default=50_000)
    ap.add_argument("--rounds", type=int, default=16, help="timed rounds (0: only the instruction counts)")
    ap.add_argument("--input", default=None)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--floor", default=None, help="one floor program for every build (default: each build's own)")
    ap.add_argument("--cpus", default="auto",
                    help="taskset CPU list for every command (default: the two idlest; 'none' to not pin)")
    ap.add_argument("--callgrind", type=int, default=0, metavar="N",
                    help="also count instructions under callgrind on the first N events")
    ap.add_argument("--layout", choices=["as-generated", "first-odd", "half"], default="as-generated")
    args = ap.parse_args()
    cpus = None if args.cpus == "none" else (idlest_cpus(2) if args.cpus == "auto" else args.cpus)
    work = args.dir or tempfile.mkdtemp(prefix="vigil-journal-pair-")
    os.makedirs(work, exist_ok=True)
    events = args.input
    if events is None:
        events = os.path.join(work, "events.jsonl")
        replay_bench.generate(events, args.events, mix="lean")
    if args.layout != "as-generated":
        generated = events
        events = os.path.join(work, f"events-{args.layout}.jsonl")
        relaid(generated, events, args.layout)
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}, {os.cpu_count()} CPUs; "
          f"pinned to CPUs {cpus or 'none'}")
    # Builds by their place on the command line, so that one build given
    # twice (the spread of the measurement itself) is two columns.
    builds = list(range(len(args.builds)))
    label = {i: f"{chr(ord('A') + i)} {args.builds[i][-38:]}" for i in builds}
    rows = {i: [] for i in builds}
    for r in range(args.rounds):
        order = builds if r % 2 == 0 else list(reversed(builds))
        for i in order:
            rows[i].append(one_round(args.builds[i], events, work, args.floor, cpus))
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    if args.rounds > 0:
        report(args, builds, label, rows)
    if args.callgrind:
        instructions(args.builds, events, args.callgrind, work, args.floor, cpus)
    if args.dir is None:
        for name in glob.glob(os.path.join(work, "*")):
            os.remove(name)
        os.rmdir(work)


if __name__ == "__main__":
    main()
