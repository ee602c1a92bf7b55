#!/usr/bin/env python3
"""Runs socket_bench with its cases interleaved and prints each case beside
the raw AES-256-GCM floor of the same size: minimum and median over many
short repetitions.

On a shared virtual machine the floor alone moves by up to two times from
second to second; one long run per case puts the floor and the frames in
different seconds. Here the repetitions of every case are shuffled together
(Google Benchmark's random interleaving), so floor and frames are sampled
over the same stretch of time, and the minimum shows each case undisturbed.

  bench/socket/ratio.py build/bench/socket/socket_bench [more binaries...]
      [--rounds N] [--repetitions N] [--min-time S] [--filter REGEX]

Several binaries (say, before and after a change) run in turns, `--rounds`
times each, and are reported one after the other.
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gbench  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    gbench.add_arguments(p, rounds=2, repetitions=8, min_time=0.2, filter="65536")
    args = p.parse_args()
    samples = gbench.collect(args, field="real_time", scale=1 / 1000.0)  # microseconds

    for b, cases in zip(args.binaries, samples):
        print(b)
        for name in sorted(cases):
            if name.startswith("BM_RawAESGCM"):
                continue
            size = name.split("/")[1]
            floor = cases.get(f"BM_RawAESGCM/{size}")
            v = cases[name]
            line = f"  {name:34s} min {min(v):7.1f} us  median {statistics.median(v):7.1f} us"
            if floor:
                line += (f"  | floor min {min(floor):6.1f} median {statistics.median(floor):6.1f}"
                         f"  | {min(v) / min(floor):.2f}x / {statistics.median(v) / statistics.median(floor):.2f}x")
            print(line)


if __name__ == "__main__":
    main()
