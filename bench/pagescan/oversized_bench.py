#!/usr/bin/env python3
"""Time and peak memory of `pagescan ocr` on images whose header declares
more pixels than it takes, beside a floor and a document-sized page.

Writes, into a fresh temporary directory:

  floor.pgm      an 8 x 8 grey image: the cost of starting pagescan and
                 loading the recogniser, the floor of every run
  a3.png         a blank grey page of 7016 x 9921 pixels (A3 at 600 dpi),
                 the largest ordinary document, which must still be read
  square.pgm     a 119-byte PGM header declaring 32767 x 32767 pixels
  square.png     a valid 1.7 MB grey PNG of 32767 x 32767 white pixels

and runs `pagescan ocr` on each --repeat times (default 1, the best run is
shown), printing exit status, wall time and the child's peak resident memory
(from wait4). The two square images must be refused, from their header,
about as fast and as small as the floor: before the pixel bound they took
1.26 s and 1.06 GB, and 34.5 s and 4.2 GB.

Usage: oversized_bench.py [--pagescan PATH] [--repeat N]
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def white_png(width, height):
    """A grey PNG of white pixels. Each row is flushed in full, which resets
    the compressor, so every row after the first compresses to the same
    bytes: they are repeated instead of recomputed."""
    row = b"\0" + b"\xff" * width
    comp = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = comp.compress(row) + comp.flush(zlib.Z_FULL_FLUSH)
    again = comp.compress(row) + comp.flush(zlib.Z_FULL_FLUSH)
    end = comp.flush(zlib.Z_FINISH)
    checksum = 1  # adler32 of the whole image, row by row
    for _ in range(height):
        checksum = zlib.adler32(row, checksum)
    idat = b"\x78\xda" + first + again * (height - 1) + end + struct.pack(">I", checksum)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", idat) + png_chunk(b"IEND", b"")


def run(argv):
    """Exit status, wall seconds and peak resident memory in MB of argv."""
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        proc = subprocess.Popen(argv, stdout=null, stderr=null, env=dict(os.environ, OMP_THREAD_LIMIT="1"))
        _, status, usage = os.wait4(proc.pid, 0)
    took = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)  # so that Popen does not wait again
    return proc.returncode, took, usage.ru_maxrss / 1024


def main():
    default_bin = os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin", "pagescan")
    parser = argparse.ArgumentParser()
    parser.add_argument("--pagescan", default=default_bin)
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="pagescan-oversized-") as d:
        files = {
            "floor.pgm": b"P5\n8 8\n255\n" + b"\xff" * 64,
            "a3.png": white_png(7016, 9921),
            "square.pgm": b"P5\n32767 32767\n255\n".ljust(119, b"\0"),
            "square.png": white_png(32767, 32767),
        }
        print(f"{'file':<11} {'bytes':>9} {'status':>6} {'wall s':>8} {'peak MB':>8}")
        for name, data in files.items():
            path = os.path.join(d, name)
            with open(path, "wb") as f:
                f.write(data)
            best = min((run([args.pagescan, "ocr", path]) for _ in range(args.repeat)), key=lambda r: r[1])
            print(f"{name:<11} {len(data):>9} {best[0]:>6} {best[1]:>8.2f} {best[2]:>8.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
