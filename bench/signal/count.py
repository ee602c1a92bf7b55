#!/usr/bin/env python3
"""Counts the instructions of the session cipher's rows and of their floors
under valgrind's callgrind, per call: instruction counts do not move with
the load of a shared machine as times do.

  bench/signal/count.py BINARY [BINARY ...] [--min-time S]

For Encrypt and Decrypt the count is the inclusive cost of the calls the
timed loop makes (the call edge from BM_Op_* to Cipher::Encrypt or
Cipher::Decrypt), so the session set-up outside the loop is left out; for a
floor it is the benchmark function's whole cost over its iterations (one
call of DirectHkdf each).
"""
import argparse
import collections
import os
import re
import subprocess
import tempfile

# row: (benchmark filter, function collected, how to divide)
CASES = [
    ("Encrypt", "BM_Op_Encrypt$", "signal_protocol::session::Cipher::Encrypt(*",
     ("edge", "BM_Op_Encrypt(", "signal_protocol::session::Cipher::Encrypt(")),
    ("Decrypt", "BM_Op_Decrypt$", "signal_protocol::session::Cipher::Decrypt?abi:cxx11?(*",
     ("edge", "BM_Op_Decrypt(", "signal_protocol::session::Cipher::Decrypt[abi:cxx11](")),
    ("floor of Encrypt", "Floor_Encrypt$", "*BM_Primitive_Floor_Encrypt*", ("total", "DirectHkdf(")),
    ("floor of Decrypt", "Floor_Decrypt$", "*BM_Primitive_Floor_Decrypt*", ("total", "DirectHkdf(")),
]


def parse(path):
    """(total cost, {(caller, callee): [calls, inclusive cost]}, {callee: calls})"""
    names, edges, calls = {}, collections.defaultdict(lambda: [0, 0]), collections.Counter()
    fn = cfn = None
    pending = None
    total = 0
    for line in open(path):
        m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
        if m:
            if m.group(3):
                names[m.group(2)] = m.group(3).strip()
            if m.group(1) == "fn":
                fn = m.group(2)
            else:
                cfn = m.group(2)
            continue
        m = re.match(r"calls=(\d+)", line)
        if m:
            pending = int(m.group(1))
            continue
        m = re.match(r"summary: (\d+)", line) or re.match(r"totals: (\d+)", line)
        if m:
            total = int(m.group(1))
            continue
        if pending is not None and re.match(r"[0-9+-]", line):
            cost = int(line.split()[1])
            e = edges[(names.get(fn, fn), names.get(cfn, cfn))]
            e[0] += pending
            e[1] += cost
            calls[names.get(cfn, cfn)] += pending
            pending = None
    return total, edges, calls


def count(binary, case, min_time):
    _, filt, toggle, how = case
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", f"--toggle-collect={toggle}",
                        binary, f"--benchmark_filter={filt}", f"--benchmark_min_time={min_time}"],
                       check=True, capture_output=True)
        total, edges, calls = parse(out)
    if how[0] == "edge":
        n = cost = 0
        for (caller, callee), (c, ir) in edges.items():
            if how[1] in caller and callee.startswith(how[2]):
                n += c
                cost += ir
        return cost / n, n
    n = sum(c for callee, c in calls.items() if how[1] in callee)
    return total / n, n


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("binaries", nargs="+")
    p.add_argument("--min-time", type=float, default=0.2)
    args = p.parse_args()
    print(f"{'instructions per call':24s}" + "".join(f"  {b[-28:]:>28s}" for b in args.binaries))
    for case in CASES:
        cells = []
        for b in args.binaries:
            per, n = count(b, case, args.min_time)
            cells.append(f"{per:10,.0f} ({n} calls)")
        print(f"{case[0]:24s}" + "".join(f"  {c:>28s}" for c in cells))


if __name__ == "__main__":
    main()
