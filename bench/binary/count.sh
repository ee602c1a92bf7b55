#!/usr/bin/env bash
# Instructions per byte of node decoding and encoding against protobuf
# parsing and serialising, for each corpus stanza, under callgrind:
#   bench/binary/count.sh BUILD_DIR [ITERATIONS]
# Needs valgrind. Loops and fixed costs are counted inside each loop, so a
# few hundred iterations make the per-call start-up negligible.
set -euo pipefail
bin=${1:?build dir}/bench/binary/bench_binary_count
iters=${2:-200}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%-14s %6s %6s %8s %8s %8s %8s %6s %6s\n' stanza node proto dec/B parse/B enc/B ser/B dec/p enc/p
for i in 0 1 2 3; do
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.$i" \
    --toggle-collect='*DecodeLoop*' --toggle-collect='*ParseLoop*' \
    --toggle-collect='*EncodeLoop*' --toggle-collect='*SerializeLoop*' \
    "$bin" "$iters" "$i" >"$out/log.$i" 2>/dev/null
  python3 - "$out/cg.$i" "$out/log.$i" "$iters" <<'PY'
import re, subprocess, sys
cg, log, iters = sys.argv[1], sys.argv[2], int(sys.argv[3])
name, node, proto = re.match(r'(\S+) node (\d+) B, proto (\d+) B', open(log).read()).groups()
node, proto = int(node), int(proto)
text = subprocess.run(['callgrind_annotate', '--inclusive=yes', cg], capture_output=True, text=True).stdout
def count(fn):
    for line in text.splitlines():
        if fn in line:
            return int(line.split()[0].replace(',', ''))
    return 0
per = lambda fn, size: count(fn) / iters / size
d, p, e, s = per('DecodeLoop', node), per('ParseLoop', proto), per('EncodeLoop', node), per('SerializeLoop', proto)
ratio = lambda a, b: a / b if b else float('nan')
print(f'{name:14s} {node:6d} {proto:6d} {d:8.2f} {p:8.2f} {e:8.2f} {s:8.2f} {ratio(d, p):6.2f} {ratio(e, s):6.2f}')
PY
done
