#!/usr/bin/env python3
"""Runs signal_bench builds (say, before and after a change) in turns, each
with its cases shuffled together (Google Benchmark's random interleaving),
and prints every case's minimum and median per build, side by side.

On a shared machine the speed moves from second to second; taking turns
over many short repetitions samples all builds over the same stretch of
time, and the minimum shows each case undisturbed. The builds' order flips
from round to round (A B, B A, ...), so a drift of the load favours none.

With --ratios it also prints, per build, each operation's ratio to its
floor (BM_Op_Encrypt to BM_Primitive_Floor_Encrypt, and so on): the ratio
of the two medians of every round, their minimum and median over the
rounds, and the ratio of the two minima over all samples.

  bench/signal/compare.py OLD_BINARY NEW_BINARY [...]
      [--rounds N] [--repetitions N] [--min-time S] [--filter REGEX] [--ratios]
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gbench  # noqa: E402

# operation: its floor
FLOORS = {
    "BM_Op_Encrypt": "BM_Primitive_Floor_Encrypt",
    "BM_Op_Decrypt": "BM_Primitive_Floor_Decrypt",
    "BM_Op_DecryptRatchetStep": "BM_Primitive_Floor_DecryptRatchetStep",
    "BM_Op_ProcessBundle": "BM_Primitive_Floor_ProcessBundle",
    "BM_Op_GroupEncrypt": "BM_Primitive_Floor_GroupEncrypt",
    "BM_Op_GroupDecrypt": "BM_Primitive_Floor_GroupDecrypt",
}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    gbench.add_arguments(p, rounds=3, repetitions=5, min_time=0.1, filter="HKDF80|HMAC$|Encrypt$|Decrypt$")
    p.add_argument("--ratios", action="store_true", help="also each operation's ratio to its floor, per round")
    args = p.parse_args()
    # rounds[r][i][case] = the times of build i in round r
    rounds = []
    for r in range(args.rounds):
        this = [{} for _ in args.binaries]
        order = range(len(args.binaries)) if r % 2 == 0 else reversed(range(len(args.binaries)))
        for i in order:
            for name, t in gbench.run(args.binaries[i], args, "cpu_time", 1.0):  # nanoseconds
                this[i].setdefault(name, []).append(t)
        rounds.append(this)
    samples = [{} for _ in args.binaries]
    for this in rounds:
        for i, cases in enumerate(this):
            for name, ts in cases.items():
                samples[i].setdefault(name, []).extend(ts)

    names = sorted(set().union(*samples), key=lambda n: (n.startswith("BM_Op"), n))
    print(f"{'case (ns, min / median)':32s}" + "".join(f"  {b[-28:]:>28s}" for b in args.binaries))
    for n in names:
        cells = []
        for s in samples:
            v = s.get(n)
            cells.append(f"{min(v):9.0f} / {statistics.median(v):9.0f}" if v else "-")
        print(f"{n:32s}" + "".join(f"  {c:>28s}" for c in cells))
    if not args.ratios:
        return
    print()
    print(f"{'to the floor (rounds: min / median; minima)':44s}" + "".join(f"  {b[-28:]:>28s}" for b in args.binaries))
    for op, floor in FLOORS.items():
        cells = []
        for i, s in enumerate(samples):
            per_round = [statistics.median(this[i][op]) / statistics.median(this[i][floor])
                         for this in rounds if op in this[i] and floor in this[i]]
            if not per_round:
                cells.append("-")
                continue
            of_minima = min(s[op]) / min(s[floor])
            cells.append(f"{min(per_round):.3f} / {statistics.median(per_round):.3f}; {of_minima:.3f}")
        if any(c != "-" for c in cells):
            print(f"{op[6:]:44s}" + "".join(f"  {c:>28s}" for c in cells))


if __name__ == "__main__":
    main()
