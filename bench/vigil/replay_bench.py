#!/usr/bin/env python3
"""Times `vigil replay` against jq reading the same JSON lines.

Generates a file of realistic task events (interleaved episodes going through
started, waiting, nudged, effect, budget, verified and finished), then runs, in
the same session:

  jq -c . FILE > /dev/null                        the plain cost of reading the lines
  vigil replay --input FILE > /dev/null           without a journal
  vigil replay --input FILE --journal J > /dev/null

and prints wall time, events per second, the ratio to jq and the peak resident
memory of each run. The replay is also run on the first half of the file, to
show that its memory does not grow with the file's length (the tracker stops
growing once it holds 20000 episodes and 10000 samples per list; everything
else the command holds is a few fixed buffers).

Usage: replay_bench.py [--events N] [--vigil PATH] [--dir DIR]
Goal: replay at least 5x jq's rate without the journal, 3x with it.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time


def generate(path, count, seed=7):
    """Writes `count` task events; about 50 episodes are open at any moment."""
    rng = random.Random(seed)
    agents = [f"agent-{i}" for i in range(12)]
    repos = ["web", "api", "mobile", "infra"]
    phases = ["started", "effect", "waiting", "nudged", "budget", "verified", "finished"]
    open_tasks = []
    next_id = 0
    base = 1767261600  # 2026-01-01T10:00:00Z
    written = 0
    with open(path, "w") as f:
        while written < count:
            if len(open_tasks) < 50:
                next_id += 1
                open_tasks.append([f"task-{next_id:07d}", 0, rng.choice(agents), rng.choice(repos), next_id])
            slot = rng.randrange(len(open_tasks))
            task = open_tasks[slot]
            tid, step, agent, repo, n = task
            phase = phases[step]
            secs = base + written // 20
            at = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(secs)) + f".{written % 1000:03d}Z"
            nested = {"id": tid, "agentId": agent, "repo": repo, "ticketId": f"T-{n}",
                      "createdAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(secs - 30)),
                      "status": "running"}
            body = {"phase": phase, "task": nested}
            if phase == "started":
                body["startCommit"] = f"{n:040x}"
                body["timing"] = {"queueMs": rng.randrange(50, 5000), "promptBuildMs": rng.randrange(10, 400)}
            elif phase == "waiting":
                body["wait"] = {"source": "ci", "nudgeId": f"nudge-{n}", "deadlineMs": 600000}
            elif phase == "nudged":
                body["nudgeId"] = f"nudge-{n}"
            elif phase == "effect":
                body.update({"effect": "push", "effectKey": f"push-{n}", "source": "system",
                             "approval": {"required": True, "granted": True, "by": "reviewer"}})
            elif phase == "budget":
                body["usage"] = {"costUsd": round(rng.uniform(0.01, 2.5), 4), "tokens": rng.randrange(1000, 90000),
                                 "ciRuns": rng.randrange(0, 3)}
                body["budget"] = {"maxCostUsd": 5.0, "maxTokens": 200000}
            elif phase == "verified":
                body["evidence"] = {"check": "npm test", "exitCode": 0,
                                    "testIds": [f"test/{repo}/{k}.spec.ts" for k in range(3)],
                                    "diffHash": f"{n * 7919:016x}",
                                    "canaries": [{"name": "smoke", "broke": False, "turnedRed": False}]}
            else:  # finished
                nested["status"] = "done" if rng.random() < 0.9 else "failed"
                body["durationMs"] = rng.randrange(5000, 900000)
                body["usage"] = {"costUsd": round(rng.uniform(0.05, 4.0), 4), "tokens": rng.randrange(5000, 150000),
                                 "ciRuns": rng.randrange(1, 4), "fixAttempts": rng.randrange(0, 3),
                                 "contextBytes": rng.randrange(10000, 900000)}
                body["timing"] = {"providerMs": rng.randrange(1000, 90000), "toolMs": rng.randrange(100, 20000),
                                  "ciWaitMs": rng.randrange(1000, 300000), "verifyMs": rng.randrange(100, 30000)}
                body["evidence"] = {"check": "npm test", "exitCode": 0, "testIds": ["test/all"],
                                    "artifactHash": f"{n * 104729:016x}"}
                body["patchHash"] = f"{n * 31:012x}"
            f.write(json.dumps({"type": "task", "at": at, "task": body}, separators=(",", ":")))
            f.write("\n")
            written += 1
            task[1] += 1
            if task[1] == len(phases):
                open_tasks.pop(slot)


def run(cmd, stdout=subprocess.DEVNULL):
    """Wall seconds and peak RSS (MiB) of one command."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode()
    proc.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{' '.join(cmd)} failed with status {code}: {err}")
    return wall, usage.ru_maxrss / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--vigil", default=os.environ.get("VIGIL", "build/bin/vigil"))
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    if shutil.which("jq") is None:
        sys.exit("jq is missing: run scripts/install-deps")
    work = args.dir or tempfile.mkdtemp(prefix="vigil-bench-")
    os.makedirs(work, exist_ok=True)
    events = os.path.join(work, "events.jsonl")
    half = os.path.join(work, "events-half.jsonl")
    journal = os.path.join(work, "journal.jsonl")

    t0 = time.monotonic()
    generate(events, args.events)
    with open(events) as src, open(half, "w") as dst:
        for i, line in enumerate(src):
            if i >= args.events // 2:
                break
            dst.write(line)
    size = os.path.getsize(events)
    print(f"{args.events} events, {size / 1e6:.1f} MB, generated in {time.monotonic() - t0:.1f} s ({work})")

    rows = []
    jq_wall, jq_rss = run(["jq", "-c", ".", events])
    rows.append(("jq -c .", jq_wall, jq_rss))
    plain_wall, plain_rss = run([args.vigil, "replay", "--input", events])
    rows.append(("vigil replay", plain_wall, plain_rss))
    if os.path.exists(journal):
        os.remove(journal)
    jr_wall, jr_rss = run([args.vigil, "replay", "--input", events, "--journal", journal])
    rows.append(("vigil replay --journal", jr_wall, jr_rss))
    _, half_rss = run([args.vigil, "replay", "--input", half])

    print(f"{'command':<26}{'wall s':>9}{'events/s':>13}{'x jq':>8}{'peak MiB':>10}")
    for name, wall, rss in rows:
        print(f"{name:<26}{wall:>9.2f}{args.events / wall:>13.0f}{jq_wall / wall:>8.1f}{rss:>10.1f}")
    print(f"peak memory of replay on the first half of the file: {half_rss:.1f} MiB")
    ok = jq_wall / plain_wall >= 5 and jq_wall / jr_wall >= 3
    print("goal (5x jq without journal, 3x with):", "met" if ok else "NOT met")
    if args.dir is None:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
