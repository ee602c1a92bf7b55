#!/usr/bin/env python3
"""Times `vigil replay` against jq reading the same JSON lines.

Generates a file of task events (interleaved episodes going through started,
waiting, nudged, effect, budget, verified and finished), then runs, in the
same session:

  jq -c . FILE > /dev/null                        the plain cost of reading the lines
  vigil replay --input FILE > /dev/null           without a journal
  vigil replay --input FILE --journal J > /dev/null
  vigil_journal_floor J OUT                       the journal format's floor

and prints wall time, events per second, the ratio to jq and the peak resident
memory of each run. The replay is also run on the first half of the file, to
show that its memory does not grow with the file's length (the tracker stops
growing once it holds 20000 episodes and 10000 samples per list; everything
else the command holds is a few fixed buffers).

The floor (bench/vigil/journal_floor.cpp, built with the benchmarks) is what
the journal's format costs on this machine and no program can avoid: the
journal the run wrote is written again, one write(2) per record to a fresh
O_APPEND file, with the FNV-1a chain hash over each record's hashed bytes. It
is printed beside jq/3: when the floor alone comes near jq/3, "3x with the
journal" is out of reach under this format, whatever the replay does.

Two event mixes:
  --mix lean   (default) only the fields vigil reads, and little else: about
               350 bytes per event; jq takes about 15 us per event here.
  --mix full   the same events (the same lean fields, byte for byte), plus the
               fields a host's task events carry that vigil does not read:
               the nested task's "title" and "labels", an "agent" object with
               "id", "name" and "model", a "prompt" of a few hundred bytes, a
               "summary" and "links"; about 870 bytes per event, sized so that
               jq takes about 30 us per event on this machine (twice the lean
               mix's time), as the host's real events do.
  --mix both   both, then checks that the two files give the same decisions
               and summary (the extra fields are inert).
The lean file is the same for the same seed whatever the mix: the full mix
draws its extra fields from a random stream of their own.

Every timed command runs --repeat times (default 1) and the best run is
shown, for jq, vigil and the floor alike; on a loaded machine single runs
vary by a third.

Usage: replay_bench.py [--events N] [--vigil PATH] [--floor PATH]
                       [--mix lean|full|both] [--repeat N] [--dir DIR]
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


WORDS = ("the build fails when the cache is cold so retry the step with a clean workspace and compare "
         "logs from both runs before touching the config check flaky tests pin the version of the "
         "toolchain update docs add a regression test for the parser keep the old behaviour behind "
         "a flag measure latency under load review the migration plan and split the change").split()
LABELS = ["bug", "feature", "chore", "flaky-test", "ci", "docs", "security", "perf", "refactor", "p1", "p2"]
MODELS = ["model-large-2025-10", "model-medium-2025-08", "model-small-2025-06"]


def words(rng, low, high):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randrange(low, high)))


def add_full_fields(rng, body, nested, agent, repo, n):
    """The fields a host's task events carry that vigil does not read: texts,
    labels, links and the agent's description. Added after the lean ones, from
    their own random stream, so the lean fields stay as they are."""
    nested["title"] = words(rng, 5, 10)
    nested["labels"] = rng.sample(LABELS, rng.randrange(1, 4))
    body["agent"] = {"id": agent, "name": f"Agent {agent.split('-')[-1]}", "model": rng.choice(MODELS)}
    body["prompt"] = words(rng, 25, 45)
    body["summary"] = words(rng, 8, 15)
    body["links"] = [f"https://git.example.com/{repo}/pull/{n}"] + [
        f"https://ci.example.com/{repo}/runs/{n * 3 + k}" for k in range(rng.randrange(0, 3))]


def generate(path, count, seed=7, mix="lean"):
    """Writes `count` task events; about 50 episodes are open at any moment.
    The "full" mix is the "lean" one with add_full_fields on every event."""
    rng = random.Random(seed)
    extra = random.Random(seed + 1)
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
            if mix == "full":
                add_full_fields(extra, body, nested, agent, repo, n)
            f.write(json.dumps({"type": "task", "at": at, "task": body}, separators=(",", ":")))
            f.write("\n")
            written += 1
            task[1] += 1
            if task[1] == len(phases):
                open_tasks.pop(slot)


def run(cmd, stdout=subprocess.DEVNULL, before=None):
    """Wall seconds and peak RSS (MiB) of one command: the best of --repeat
    runs (`before` runs ahead of each, untimed)."""
    best = None
    for _ in range(REPEAT):
        if before:
            before()
        wall, rss = run_once(cmd, stdout)
        if best is None or wall < best[0]:
            best = (wall, max(rss, best[1]) if best else rss)
    return best


REPEAT = 1


def run_once(cmd, stdout=subprocess.DEVNULL):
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


def journal_floor(floor_bin, journal, work):
    """Runs the floor program over the journal a replay wrote; its own figures."""
    out = os.path.join(work, "journal-floor.jsonl")
    proc = subprocess.run([floor_bin, journal, out], capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"{floor_bin} failed: {proc.stderr}")
    return json.loads(proc.stdout)


def bench_mix(args, mix, work):
    """Generates the file of one mix and times jq, the replay with and without
    the journal and the journal's floor; returns the figures."""
    events = os.path.join(work, f"events-{mix}.jsonl")
    half = os.path.join(work, f"events-{mix}-half.jsonl")
    journal = os.path.join(work, f"journal-{mix}.jsonl")

    t0 = time.monotonic()
    generate(events, args.events, mix=mix)
    with open(events) as src, open(half, "w") as dst:
        for i, line in enumerate(src):
            if i >= args.events // 2:
                break
            dst.write(line)
    size = os.path.getsize(events)
    print(f"{mix} mix: {args.events} events, {size / 1e6:.1f} MB ({size / args.events:.0f} bytes/event), "
          f"generated in {time.monotonic() - t0:.1f} s ({work})")

    rows = []
    jq_wall, jq_rss = run(["jq", "-c", ".", events])
    rows.append(("jq -c .", jq_wall, jq_rss))
    plain_wall, plain_rss = run([args.vigil, "replay", "--input", events])
    rows.append(("vigil replay", plain_wall, plain_rss))
    def fresh_journal():
        if os.path.exists(journal):
            os.remove(journal)
    jr_wall, jr_rss = run([args.vigil, "replay", "--input", events, "--journal", journal], before=fresh_journal)
    rows.append(("vigil replay --journal", jr_wall, jr_rss))
    _, half_rss = run([args.vigil, "replay", "--input", half])
    floor = None
    if args.floor:
        for _ in range(REPEAT):
            f = journal_floor(args.floor, journal, work)
            if floor is None or f["seconds"] < floor["seconds"]:
                floor = f

    print(f"{'command':<26}{'wall s':>9}{'events/s':>13}{'x jq':>8}{'peak MiB':>10}")
    for name, wall, rss in rows:
        print(f"{name:<26}{wall:>9.2f}{args.events / wall:>13.0f}{jq_wall / wall:>8.1f}{rss:>10.1f}")
    if floor:
        fs = floor["seconds"]
        print(f"{'journal floor':<26}{fs:>9.2f}{args.events / fs:>13.0f}{jq_wall / fs:>8.1f}"
              f"   {floor['records']} records, {floor['bytes'] / 1e6:.1f} MB: one write(2) each to a fresh"
              f" O_APPEND file + FNV-1a over {floor['hashedBytes'] / 1e6:.1f} MB ({floor['hashSeconds']:.2f} s)")
        print(f"  jq/3 = {jq_wall / 3:.2f} s beside the floor {fs:.2f} s; replay + floor = {plain_wall + fs:.2f} s:"
              f" with this replay, the journal's format caps replay --journal at {jq_wall / (plain_wall + fs):.1f}x jq"
              f" here (at {jq_wall / fs:.1f}x were the replay free)")
    print(f"peak memory of replay on the first half of the file: {half_rss:.1f} MiB")
    ok = jq_wall / plain_wall >= 5 and jq_wall / jr_wall >= 3
    print(f"goal (5x jq without journal, 3x with), {mix} mix:", "met" if ok else "NOT met")
    for path in (half, journal):
        os.remove(path)
    return events


def same_decisions(vigil, lean, full, work):
    """True when the two files give the same decision lines and summary (the
    extra fields of the full mix are inert)."""
    texts = []
    for mix, path in (("lean", lean), ("full", full)):
        out = os.path.join(work, f"decisions-{mix}.jsonl")
        proc = subprocess.run([vigil, "replay", "--input", path, "--out", out], capture_output=True, text=True,
                              check=True)
        summary = json.loads(proc.stdout)
        for key in ("wallMs", "eventsPerSecond"):
            summary.pop(key, None)
        with open(out, "rb") as f:
            texts.append((f.read(), summary))
        os.remove(out)
    return texts[0] == texts[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--vigil", default=os.environ.get("VIGIL", "build/bin/vigil"))
    ap.add_argument("--floor", default=None,
                    help="the journal floor program (default: vigil_journal_floor beside --vigil)")
    ap.add_argument("--mix", choices=["lean", "full", "both"], default="lean")
    ap.add_argument("--repeat", type=int, default=1,
                    help="runs of each timed command; the best one is shown (the same for every command)")
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    global REPEAT
    REPEAT = max(1, args.repeat)
    if shutil.which("jq") is None:
        sys.exit("jq is missing: run scripts/install-deps")
    if args.floor is None:
        beside = os.path.join(os.path.dirname(os.path.abspath(args.vigil)), "vigil_journal_floor")
        args.floor = beside if os.path.exists(beside) else None
        if args.floor is None:
            print("(no vigil_journal_floor beside vigil: the floor line is left out)")
    work = args.dir or tempfile.mkdtemp(prefix="vigil-bench-")
    os.makedirs(work, exist_ok=True)
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}, {os.cpu_count()} CPUs,"
          f" best of {REPEAT} run(s) each")

    mixes = ["lean", "full"] if args.mix == "both" else [args.mix]
    files = {}
    for mix in mixes:
        files[mix] = bench_mix(args, mix, work)
        print()
    if len(files) == 2:
        same = same_decisions(args.vigil, files["lean"], files["full"], work)
        print("decisions of the full mix", "equal" if same else "DIFFER FROM", "those of the lean mix")
        if not same:
            sys.exit(1)
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    if args.dir is None:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
