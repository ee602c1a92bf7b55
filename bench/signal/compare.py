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
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gbench  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    gbench.add_arguments(p, rounds=3, repetitions=5, min_time=0.1, filter="HKDF80|HMAC$|Encrypt$|Decrypt$")
    args = p.parse_args()
    samples = gbench.collect(args, field="cpu_time", scale=1.0)  # nanoseconds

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
