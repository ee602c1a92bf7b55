#!/usr/bin/env python3
"""The decoder of each build against the floor, from a bench/pair.sh run.

    bench/appstate/floor_ratio.py OUT

OUT is pair.sh's directory of raw outputs (appstate-{before,after}-rN.json).
Prints, for wall (real) and CPU time, the minimum and median of each build's
decoder, of the floor (its samples from both builds pooled: both run the same
floor code) and of the floor of each build's own runs, and the ratios of the
decoders to the floor; then the allocations per mutation.
"""
import glob
import json
import os
import re
import statistics
import sys

out = sys.argv[1]
samples = {}  # (label, benchmark, field) -> list
allocs = {}  # (label, benchmark) -> allocations per mutation
for path in sorted(glob.glob(os.path.join(out, "appstate-*-r*.json"))):
    label = re.match(r"appstate-(before|after)-r\d+\.json", os.path.basename(path)).group(1)
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/")[0]
        for field in ("real_time", "cpu_time"):
            samples.setdefault((label, name, field), []).append(b[field])
        allocs[(label, name)] = b.get("allocs_per_mutation", 0)

def stat(v):
    return min(v), statistics.median(v)

rows = []
for field in ("real_time", "cpu_time"):
    floor = samples.get(("before", "BM_Floor", field), []) + samples.get(("after", "BM_Floor", field), [])
    fmin, fmed = stat(floor)
    rows.append((f"floor, both builds ({len(floor)})", field, fmin, fmed, "", ""))
    for label in ("before", "after"):
        own = samples.get((label, "BM_Floor", field))
        if own:
            omin, omed = stat(own)
            rows.append((f"floor, {label}'s runs ({len(own)})", field, omin, omed, "", ""))
        dec = samples.get((label, "BM_DecodeAndApply", field))
        if dec:
            dmin, dmed = stat(dec)
            rows.append((f"decoder {label} ({len(dec)})", field, dmin, dmed, f"{dmin / fmin:.2f}", f"{dmed / fmed:.2f}"))

print(f"{'ms per 10,000 mutations':32} {'time':9} {'min':>7} {'median':>7} {'/floor min':>10} {'/floor median':>13}")
for name, field, lo, med, rmin, rmed in rows:
    print(f"{name:32} {field.split('_')[0]:9} {lo:7.0f} {med:7.0f} {rmin:>10} {rmed:>13}")
print()
for (label, name), a in sorted(allocs.items()):
    print(f"allocations per mutation, {name} ({label}): {a:.1f}")
