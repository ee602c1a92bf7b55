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

The builds run in turn within a round, the order reversed every other round
(A B, B A, ...), so a drift of the machine's load favours no build. Prints,
per build, the minimum and median of each figure and the ratio
replay --journal / (replay + floor), on wall and on CPU time (user +
system; the floor's are those of its timed loop), and the load average
before and after.

Usage: journal_pair.py [--events N] [--rounds R] [--input FILE] [--dir DIR]
                       [--floor PROGRAM] BUILD [BUILD...]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay_bench  # noqa: E402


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


def one_round(build, events, work, floor=None):
    vigil = os.path.join(build, "bin", "vigil")
    floor = floor or os.path.join(build, "bin", "vigil_journal_floor")
    journal = os.path.join(work, "journal.jsonl")
    plain = timed([vigil, "replay", "--input", events])
    if os.path.exists(journal):
        os.remove(journal)
    subprocess.run(["sync"], check=True)
    with_journal = timed([vigil, "replay", "--input", events, "--journal", journal])
    out = subprocess.run([floor, journal, os.path.join(work, "floor.jsonl")], capture_output=True, text=True,
                         check=True)
    f = json.loads(out.stdout)
    return {"plain wall": plain[0], "plain user": plain[1], "plain sys": plain[2],
            "plain cpu": plain[1] + plain[2], "journal wall": with_journal[0], "journal user": with_journal[1],
            "journal sys": with_journal[2], "journal cpu": with_journal[1] + with_journal[2], "floor": f["seconds"],
            "floor hash": f["hashSeconds"], "floor user": f["userSeconds"], "floor sys": f["systemSeconds"],
            "floor cpu": f["userSeconds"] + f["systemSeconds"], "records": f["records"]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--events", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--input", default=None)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--floor", default=None, help="one floor program for every build (default: each build's own)")
    args = ap.parse_args()
    work = args.dir or tempfile.mkdtemp(prefix="vigil-journal-pair-")
    os.makedirs(work, exist_ok=True)
    events = args.input
    if events is None:
        events = os.path.join(work, "events.jsonl")
        replay_bench.generate(events, args.events, mix="lean")
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}, {os.cpu_count()} CPUs")
    rows = {b: [] for b in args.builds}
    for r in range(args.rounds):
        order = args.builds if r % 2 == 0 else list(reversed(args.builds))
        for b in order:
            rows[b].append(one_round(b, events, work, args.floor))
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    keys = ["plain wall", "journal wall", "floor", "plain user", "plain sys", "journal user", "journal sys",
            "floor user", "floor sys", "floor hash"]
    print(f"{args.rounds} rounds, {rows[args.builds[0]][0]['records']} journal records; seconds, min / median")
    print(f"{'build':<40}" + "".join(f"{k:>16}" for k in keys) + f"{'ratio wall':>16}{'ratio cpu':>16}")
    for b in args.builds:
        rs = rows[b]
        cells = []
        for k in keys:
            v = [x[k] for x in rs]
            cells.append(f"{min(v):.2f} / {statistics.median(v):.2f}")
        # The ratio of each round, then its min / median.
        rw = [x["journal wall"] / (x["plain wall"] + x["floor"]) for x in rs]
        rc = [x["journal cpu"] / (x["plain cpu"] + x["floor cpu"]) for x in rs]
        print(f"{b[-40:]:<40}" + "".join(f"{c:>16}" for c in cells) +
              f"{min(rw):.2f} / {statistics.median(rw):.2f}".rjust(16) +
              f"{min(rc):.2f} / {statistics.median(rc):.2f}".rjust(16))
    if args.dir is None:
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    main()
