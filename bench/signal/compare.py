#!/usr/bin/env python3
"""Runs signal_bench builds (say, before and after a change) in turns, each
with its cases shuffled together (Google Benchmark's random interleaving),
and prints every case's minimum and median per build, side by side.

On a shared machine the speed moves from second to second; taking turns
over many short repetitions samples all builds over the same stretch of
time, and the minimum shows each case undisturbed.

  bench/signal/compare.py OLD_BINARY NEW_BINARY [...]
      [--rounds N] [--repetitions N] [--min-time S] [--filter REGEX]
"""
import argparse
import json
import statistics
import subprocess


def run(binary, args):
    out = subprocess.run(
        [binary, f"--benchmark_filter={args.filter}", f"--benchmark_min_time={args.min_time}",
         f"--benchmark_repetitions={args.repetitions}", "--benchmark_enable_random_interleaving=true",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            yield b["run_name"], b["cpu_time"]  # nanoseconds


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("binaries", nargs="+")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--repetitions", type=int, default=5)
    p.add_argument("--min-time", type=float, default=0.1)
    p.add_argument("--filter", default="HKDF80|HMAC$|Encrypt$|Decrypt$")
    args = p.parse_args()

    samples = [{} for _ in args.binaries]
    for _ in range(args.rounds):
        for i, b in enumerate(args.binaries):
            for name, ns in run(b, args):
                samples[i].setdefault(name, []).append(ns)

    names = sorted(set().union(*samples), key=lambda n: (n.startswith("BM_Op"), n))
    print(f"{'case (ns, min / median)':32s}" + "".join(f"  {b[-28:]:>28s}" for b in args.binaries))
    for n in names:
        cells = []
        for s in samples:
            v = s.get(n)
            cells.append(f"{min(v):9.0f} / {statistics.median(v):9.0f}" if v else "-")
        print(f"{n:32s}" + "".join(f"  {c:>28s}" for c in cells))


if __name__ == "__main__":
    main()
