#!/usr/bin/env python3
"""Counts the instructions of the session cipher's rows, the group rows, the
signature's and their floors under valgrind's callgrind, per call:
instruction counts do not move with the load of a shared machine as times
do.

  bench/signal/count.py BINARY [BINARY ...] [--min-time S]

For Encrypt and Decrypt (and the session record's reads) the count is the
inclusive cost of the calls the timed loop makes (the call edge from BM_Op_* to Cipher::Encrypt or
Cipher::Decrypt), so the session set-up outside the loop is left out; for a
floor (and a sum with the library's HKDF) it is the benchmark function's
whole cost over its iterations (one call of DirectHkdf or LibraryHkdf80 each).

With --footprint it counts, instead, the code each call runs through: the
64-byte lines of code whose instructions run on average at least once per
call (--frac of the calls), by library; a first-level instruction cache of
32 KiB holds 512 such lines. For Encrypt and Decrypt only the code run
under the timed loop's calls counts (callgrind keeps each chain of callers
apart), so a row's set-up through the same functions (the session's first
messages and ratchet steps, whose key agreement loops) is left out.

With --cache the run also simulates the caches (valgrind's cache model: a
32 KiB, 8-way first-level instruction cache unless --i1 says otherwise)
and prints the first-level instruction-cache misses per call beside the
instructions: the operations run through far more code per call than their
floors, and where that code does not fit the cache every call fetches it
again, which costs time the instruction counts do not show.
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
    # Each of the timed loop's calls is a ratchet step: bob's for alice's new
    # key, and (paused, but the same function under the same caller) alice's
    # for bob's answer.
    ("Decrypt, a ratchet step", "BM_Op_DecryptRatchetStep$", "signal_protocol::session::Cipher::Decrypt?abi:cxx11?(*",
     ("edge", "BM_Op_DecryptRatchetStep(", "signal_protocol::session::Cipher::Decrypt[abi:cxx11](")),
    ("floor of Encrypt", "Floor_Encrypt$", "*BM_Primitive_Floor_Encrypt*", ("total", "DirectHkdf(")),
    ("floor of Decrypt", "Floor_Decrypt$", "*BM_Primitive_Floor_Decrypt*", ("total", "DirectHkdf(")),
    ("sum with library HKDF (not a floor), Encrypt", "LibraryHkdfSum_Encrypt$",
     "*BM_Primitive_LibraryHkdfSum_Encrypt*",
     ("total", "LibraryHkdf80(")),
    ("sum with library HKDF (not a floor), Decrypt", "LibraryHkdfSum_Decrypt$",
     "*BM_Primitive_LibraryHkdfSum_Decrypt*",
     ("total", "LibraryHkdf80(")),
    # The session record's read (the benchmark's conversation record).
    ("session record read, whole", "BM_Op_ReadSessionRecord$", "signal_protocol::state::record::NewSessionFromBytes*",
     ("edge", "BM_Op_ReadSessionRecord(", "signal_protocol::state::record::NewSessionFromBytes(")),
    ("session record JSON, one pass", "BM_Op_ReadSessionRecordJSON$",
     "signal_protocol::serialize::JSONSessionSerializer::Deserialize*",
     ("edge", "BM_Op_ReadSessionRecordJSON(", "signal_protocol::serialize::JSONSessionSerializer::Deserialize(")),
    ("session record JSON, tree (as before)", "ReadSessionRecordJSONTree$",
     "signal_protocol::serialize::ReadSessionFromTree*",
     ("edge", "BM_Primitive_ReadSessionRecordJSONTree(", "signal_protocol::serialize::ReadSessionFromTree(")),
    # The sender-key record's read (a receiver's record with two message keys kept).
    ("sender-key record read, whole", "BM_Op_ReadSenderKeyRecord$",
     "signal_protocol::groups::state::record::NewSenderKeyFromBytes*",
     ("edge", "BM_Op_ReadSenderKeyRecord(", "signal_protocol::groups::state::record::NewSenderKeyFromBytes(")),
    ("sender-key record JSON, one pass", "BM_Op_ReadSenderKeyRecordJSON$",
     "signal_protocol::serialize::JSONSenderKeySessionSerializer::Deserialize*",
     ("edge", "BM_Op_ReadSenderKeyRecordJSON(",
      "signal_protocol::serialize::JSONSenderKeySessionSerializer::Deserialize(")),
    ("sender-key record JSON, tree (as before)", "ReadSenderKeyRecordJSONTree$",
     "signal_protocol::serialize::ReadSenderKeyFromTree*",
     ("edge", "BM_Primitive_ReadSenderKeyRecordJSONTree(", "signal_protocol::serialize::ReadSenderKeyFromTree(")),
    # The group rows, and the signature's: with the key object kept from call
    # to call (as a group's record keeps its signing key) and with a new key
    # object each call (a key's first signature or check).
    ("GroupEncrypt", "BM_Op_GroupEncrypt$", "signal_protocol::groups::GroupCipher::Encrypt(*",
     ("edge", "BM_Op_GroupEncrypt(", "signal_protocol::groups::GroupCipher::Encrypt(")),
    ("GroupDecrypt", "BM_Op_GroupDecrypt$", "signal_protocol::groups::GroupCipher::Decrypt?abi:cxx11?(*",
     ("edge", "BM_Op_GroupDecrypt(", "signal_protocol::groups::GroupCipher::Decrypt[abi:cxx11](")),
    ("floor of GroupEncrypt", "Floor_GroupEncrypt$", "*BM_Primitive_Floor_GroupEncrypt*", ("total", "DirectHkdf(")),
    ("floor of GroupDecrypt", "Floor_GroupDecrypt$", "*BM_Primitive_Floor_GroupDecrypt*", ("total", "DirectHkdf(")),
    ("sign, key kept", "XEdDSASign$", "*BM_Primitive_XEdDSASign(*",
     ("total", "signal_protocol::ecc::CalculateSignature(")),
    ("sign, new key object", "XEdDSASignFreshKey$", "*BM_Primitive_XEdDSASignFreshKey(*",
     ("total", "signal_protocol::ecc::CalculateSignature(")),
    ("verify, key kept", "XEdDSAVerify$", "*BM_Primitive_XEdDSAVerify(*",
     ("total", "signal_protocol::ecc::VerifySignature(")),
    ("verify, new key object", "XEdDSAVerifyFreshKey$", "*BM_Primitive_XEdDSAVerifyFreshKey(*",
     ("total", "signal_protocol::ecc::VerifySignature(")),
]


def parse(path):
    """(events, totals, {(caller, callee): [calls, costs]}, {callee: calls}); costs are one number per event."""
    names, edges, calls = {}, {}, collections.Counter()
    events, totals = ["Ir"], None
    fn = cfn = None
    pending = None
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
        m = re.match(r"events: (.*)", line)
        if m:
            events = m.group(1).split()
            continue
        m = re.match(r"calls=(\d+)", line)
        if m:
            pending = int(m.group(1))
            continue
        m = re.match(r"summary: (.*)", line) or re.match(r"totals: (.*)", line)
        if m:
            totals = [int(x) for x in m.group(1).split()]
            continue
        if pending is not None and re.match(r"[0-9+-]", line):
            costs = [int(x) for x in line.split()[1:]]
            key = (names.get(fn, fn), names.get(cfn, cfn))
            e = edges.setdefault(key, [0, [0] * len(events)])
            e[0] += pending
            for i, c in enumerate(costs):
                e[1][i] += c
            calls[names.get(cfn, cfn)] += pending
            pending = None
    return events, totals, edges, calls


def count(binary, case, args):
    """{event: cost per call}, calls"""
    _, filt, toggle, how = case
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", f"--toggle-collect={toggle}"]
        if args.cache:
            cmd += ["--cache-sim=yes", f"--I1={args.i1},8,64"]
        subprocess.run(cmd + [binary, f"--benchmark_filter={filt}", f"--benchmark_min_time={args.min_time}"],
                       check=True, capture_output=True)
        events, totals, edges, calls = parse(out)
    if how[0] == "edge":
        n = 0
        cost = [0] * len(events)
        for (caller, callee), (c, costs) in edges.items():
            if how[1] in caller and callee.startswith(how[2]):
                n += c
                cost = [a + b for a, b in zip(cost, costs + [0] * (len(events) - len(costs)))]
    else:
        n = sum(c for callee, c in calls.items() if how[1] in callee)
        cost = totals
    if n == 0:  # a row the build does not have
        return None, 0
    return {e: c / n for e, c in zip(events, cost)}, n


def footprint(binary, case, args):
    """({object: lines}, calls): the lines of code run at least args.frac times per call."""
    _, filt, toggle, how = case
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        # Each function apart per chain of callers, so that what a row's set-up runs through the same
        # function (a session's first messages and ratchet steps) is told from the timed loop's calls.
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", f"--toggle-collect={toggle}",
               "--dump-instr=yes", "--compress-pos=no", "--compress-strings=no", "--separate-callers=80"]
        subprocess.run(cmd + [binary, f"--benchmark_filter={filt}", f"--benchmark_min_time={args.min_time}"],
                       check=True, capture_output=True)

        def timed(chain):
            """Whether a function's chain of callers (callee first) runs from the timed loop."""
            if how[0] != "edge":
                return True
            frames = chain.split("'")
            return any(f.startswith(how[2]) and how[1] in frames[i + 1] for i, f in enumerate(frames[:-1]))

        ob = fn = cfn = None
        keep = False
        runs = collections.Counter()
        owners = {}
        n = 0
        pending = None
        for line in open(out):
            if line.startswith("ob="):
                ob = os.path.basename(line[3:].strip())
            elif line.startswith("fn="):
                fn = line[3:].strip()
                keep = timed(fn)
            elif line.startswith("cfn="):
                cfn = line[4:].strip()
            elif line.startswith("calls="):
                pending = int(line.split()[0][6:])
            elif re.match(r"0x[0-9a-f]+ ", line):
                if pending is not None:  # the call's line: its inclusive cost, not the instruction's own
                    first, callee = fn.split("'")[0], cfn.split("'")[0]
                    if (how[0] == "edge" and how[1] in first and callee.startswith(how[2])) or (
                            how[0] == "total" and how[1] in callee):
                        n += pending
                    pending = None
                    continue
                if keep:
                    addr, _, cost = line.split()[:3]
                    runs[(ob, int(addr, 16) // 64)] += int(cost)
                    owners.setdefault((ob, int(addr, 16) // 64), set()).add(fn.split("'")[0])
    if n == 0:
        return None, 0
    hot = [k for k, c in runs.items() if c >= args.frac * n]
    if args.functions:
        # Each hot line shared out among the functions whose code it holds.
        by_fn = collections.Counter()
        for k in hot:
            for f in owners[k]:
                by_fn[(k[0], f)] += 1 / len(owners[k])
        for (o, f), c in by_fn.most_common(args.functions):
            print(f"  {c:5.1f}  {o[:12]:12s}  {f[:110]}")
    return collections.Counter(o for (o, _) in hot), n


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("binaries", nargs="+")
    p.add_argument("--min-time", type=float, default=0.2)
    p.add_argument("--cache", action="store_true", help="also count first-level instruction-cache misses")
    p.add_argument("--i1", type=int, default=32768, help="size of the simulated instruction cache, bytes")
    p.add_argument("--rows", default="", help="regex: only the rows whose name it finds")
    p.add_argument("--footprint", action="store_true", help="count the lines of code each call runs through")
    p.add_argument("--frac", type=float, default=0.5, help="with --footprint: runs per call that count a line")
    p.add_argument("--functions", type=int, default=0,
                   help="with --footprint: also the N functions that hold the most of those lines")
    args = p.parse_args()
    if args.footprint:
        for case in CASES:
            if not re.search(args.rows, case[0]):
                continue
            for b in args.binaries:
                lines, n = footprint(b, case, args)
                if lines is None:
                    continue
                own = os.path.basename(b)
                parts = ", ".join(f"{'program' if o == own else o.split('.so')[0]} {c}"
                                  for o, c in lines.most_common() if c >= 2)
                total = sum(lines.values())
                print(f"{case[0]} [{b[-30:]}]: {total} lines ({total * 64 / 1024:.1f} KiB; {parts}) ({n} calls)")
        return
    head = "instructions per call" + (" / I1 misses" if args.cache else "")
    w = max(len(c[0]) for c in CASES)
    print(f"{head:{w}s}" + "".join(f"  {b[-34:]:>34s}" for b in args.binaries))
    for case in CASES:
        if not re.search(args.rows, case[0]):
            continue
        cells = []
        for b in args.binaries:
            per, n = count(b, case, args)
            if per is None:
                cells.append("-")
                continue
            cell = f"{per['Ir']:8,.0f}"
            if args.cache:
                cell += f" / {per.get('I1mr', 0):5,.0f}"
            cells.append(f"{cell} ({n} calls)")
        print(f"{case[0]:{w}s}" + "".join(f"  {c:>34s}" for c in cells))


if __name__ == "__main__":
    main()
