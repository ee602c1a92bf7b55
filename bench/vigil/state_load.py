#!/usr/bin/env python3
"""Times the load of a large vigil state file: open episodes that never end.

Writes a file of N "started" task events (each a new episode, none finished,
so pruning keeps them all), makes vigil replay them into a journal and
rebuild a state file from it (`journal --rebuild`), so the state is exactly
what vigil itself saves. Then loads that state with each given vigil binary
under /usr/bin/time -v: `shadow --state S` with a budget flag whose value
does not read, so the command ends right after the load, before any
connection or save. Prints the state's size, the load's wall time and peak
resident memory, best of --repeat runs.

Usage: state_load.py [--episodes N] [--vigil PATH ...] [--repeat N] [--dir DIR]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile


def generate(path, count):
    with open(path, "w") as f:
        for i in range(count):
            ev = {"type": "task", "at": "2026-01-01T10:%02d:%02dZ" % ((i // 60) % 60, i % 60),
                  "task": {"phase": "started", "episodeKey": "ep-%d" % i, "repo": "org/repo",
                           "startCommit": "abcdef%06d" % i, "agent": {"id": "agent-%d" % (i % 7)},
                           "task": {"id": "task-%06d" % i, "agentId": "agent-%d" % (i % 7),
                                    "createdAt": "2026-01-01T09:00:00Z", "status": "running"}}}
            f.write(json.dumps(ev) + "\n")


def load(vigil, state):
    """Wall seconds and peak MiB of one load of `state`."""
    proc = subprocess.run(["/usr/bin/time", "-v", vigil, "shadow", "--socket", state + ".sock", "--state", state,
                           "--budget-ci", "x"], capture_output=True, text=True)
    err = proc.stderr
    if "valor inválido para --budget-ci" not in err:
        sys.exit(f"{vigil}: the load failed: {err.splitlines()[0] if err else proc.returncode}")
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", err)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    return seconds, int(rss.group(1)) / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--episodes", type=int, default=100_000)
    ap.add_argument("--vigil", action="append", default=None)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    binaries = args.vigil or [os.environ.get("VIGIL", "build/bin/vigil")]
    work = args.dir or tempfile.mkdtemp(prefix="vigil-state-")
    os.makedirs(work, exist_ok=True)
    events, journal, state = (os.path.join(work, n) for n in ("e.jsonl", "j.jsonl", "state.json"))
    generate(events, args.episodes)
    subprocess.run([binaries[-1], "replay", "--input", events, "--journal", journal, "--out", os.devnull],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([binaries[-1], "journal", "--rebuild", journal, "--state", state], check=True,
                   stdout=subprocess.DEVNULL)
    size = os.path.getsize(state)
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}; state of {args.episodes} open episodes:"
          f" {size / 1e6:.1f} MB; best of {args.repeat}")
    print(f"{'vigil':<40}{'load s':>9}{'peak MiB':>10}{'x file':>8}")
    for vigil in binaries:
        runs = [load(vigil, state) for _ in range(max(1, args.repeat))]
        wall = min(r[0] for r in runs)
        rss = min(r[1] for r in runs)
        print(f"{vigil:<40}{wall:>9.2f}{rss:>10.1f}{rss * 1024 * 1024 / size:>8.1f}")
    if args.dir is None:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
