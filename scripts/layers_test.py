#!/usr/bin/env python3
"""Tests of scripts/layers: small trees with the real layers table, and a
copy of this tree with an upward include planted in it."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LAYERS = os.path.join(HERE, "layers")


def run(root, *args):
  p = subprocess.run([sys.executable, LAYERS, "--root", root, *args], capture_output=True, text=True, timeout=120)
  return p.returncode, p.stdout + p.stderr


class Tree:
  """A temporary tree with the real table, an empty baseline and FILES
  (path: text)."""

  def __init__(self, files):
    self.dir = tempfile.mkdtemp(prefix="layers-test-")
    os.makedirs(os.path.join(self.dir, "scripts"))
    shutil.copy(os.path.join(HERE, "layers.table"), os.path.join(self.dir, "scripts"))
    self.write("scripts/layers.baseline", "")
    for path, text in files.items():
      self.write(path, text)

  def write(self, path, text):
    full = os.path.join(self.dir, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
      f.write(text)

  def __enter__(self):
    return self

  def __exit__(self, *exc):
    shutil.rmtree(self.dir)


def includes(*headers):
  return "// a source\n" + "".join(f'#include "{h}"\n' for h in headers)


# Every header the cases include exists, as in a real tree.
HEADERS = {h: "#pragma once\n" for h in [
    "kit/error.h", "signal/session.h", "chatlane/proto/waE2E.pb.h", "chatlane/types/jid.h",
    "chatlane/binary/node.h", "chatlane/store/device.h", "chatlane/core/services.h", "chatlane/media/media.h",
    "chatlane/queries/group.h", "chatlane/client/client.h", "chatlane/testsupport/fakeservice.h",
    "kit/testing/temp_dir.h"
]}


class LayersTest(unittest.TestCase):

  def test_includes_down_pass_and_up_fail(self):
    cases = [
        # (file, included, fails, words of the rule)
        ("chatlane/queries/user.cpp", "chatlane/client/client.h", True, "layer areas may not include layer client"),
        ("chatlane/core/router.cpp", "chatlane/media/media.h", True, "layer core may not include layer areas"),
        ("chatlane/store/device.cpp", "chatlane/queries/group.h", True, "layer base may not include layer areas"),
        ("chatlane/types/events/events.h", "chatlane/binary/node.h", True, "layer types may not include layer binary"),
        ("kit/io.cpp", "chatlane/types/jid.h", True, "layer kit may not include layer types"),
        ("chatlane/core/router.cpp", "chatlane/client/client.h", True, "layer core may not include layer client"),
        ("chatlane/media/upload.cpp", "chatlane/testsupport/fakeservice.h", True, "layer areas may not include"),
        ("chatlane/store/device.cpp", "kit/testing/temp_dir.h", True, "only tests include a test helper"),
        ("chatlane/client/client.h", "chatlane/media/media.h", True, "client.h includes only its own directory"),
        ("chatlane/client/client.h", "chatlane/store/device.h", True, "client.h includes only its own directory"),
        ("chatlane/binary/node.cpp", "chatlane/types/jid.h", False, ""),
        ("chatlane/core/router.cpp", "chatlane/store/device.h", False, ""),
        ("chatlane/receive/message.cpp", "chatlane/queries/group.h", False, ""),
        ("chatlane/media/upload.cpp", "chatlane/core/services.h", False, ""),
        ("chatlane/client/client.cpp", "chatlane/media/media.h", False, ""),
        ("chatlane/client/client.h", "chatlane/types/jid.h", False, ""),
        ("chatlane/testsupport/fixture.h", "chatlane/client/client.h", False, ""),
        ("chatrelay/gateway.cpp", "chatlane/client/client.h", False, ""),
        ("bench/chatrelay/main.cpp", "chatlane/client/client.h", False, ""),
        ("chatlane/send/send_test.cpp", "chatlane/client/client.h", False, ""),
        ("chatlane/receive/fuzz/message_fuzz.cpp", "chatlane/client/client.h", False, ""),
        ("chatlane/store/sqlstore/testing.h", "kit/testing/temp_dir.h", False, ""),
        ("vigil/src/main.cpp", "kit/error.h", False, ""),
    ]
    for file, header, fails, rule in cases:
      with self.subTest(file=file, header=header), Tree({**HEADERS, file: includes("kit/error.h", header)}) as t:
        rc, out = run(t.dir)
        if fails:
          self.assertEqual(rc, 1, out)
          self.assertIn(f"{file}:3: includes {header}: ", out)
          self.assertIn(rule, out)
        else:
          self.assertEqual(rc, 0, out)
          self.assertIn("layers: passed", out)

  def test_a_header_beside_the_file_is_found_without_its_directory(self):
    files = {
        **HEADERS, "chatlane/types/detail.h": includes("chatlane/binary/node.h"),
        "chatlane/types/jid.cpp": includes("detail.h"), "chatlane/binary/node.cpp": includes("node.h", "<vector>")
    }
    with Tree(files) as t:
      rc, out = run(t.dir, "--all")
      self.assertEqual(rc, 1, out)
      self.assertIn("chatlane/types/detail.h:2: chatlane/binary/node.h", out)
      self.assertIn("layers: 1 includes run up the layers", out)

  def test_the_baseline_accepts_what_it_lists_and_fails_when_a_line_is_stale(self):
    files = {
        **HEADERS, "chatlane/queries/user.cpp": includes("chatlane/client/client.h"),
        "chatlane/media/upload.cpp": includes("chatlane/client/client.h")
    }
    with Tree(files) as t:
      rc, out = run(t.dir)
      self.assertEqual(rc, 1, out)
      self.assertIn("2 includes run up the layers", out)

      rc, out = run(t.dir, "--write-baseline")
      self.assertEqual(rc, 0, out)
      rc, out = run(t.dir)
      self.assertEqual(rc, 0, out)
      self.assertIn("layers: passed (2 includes accepted by the baseline)", out)

      # A new upward include fails although the others are accepted.
      t.write("chatlane/send/sender.cpp", includes("chatlane/client/client.h"))
      rc, out = run(t.dir)
      self.assertEqual(rc, 1, out)
      self.assertIn("chatlane/send/sender.cpp:2: includes chatlane/client/client.h", out)
      self.assertNotIn("user.cpp", out)

      # An include that is gone leaves its baseline line stale.
      os.remove(os.path.join(t.dir, "chatlane/send/sender.cpp"))
      t.write("chatlane/media/upload.cpp", includes("chatlane/core/services.h"))
      rc, out = run(t.dir)
      self.assertEqual(rc, 1, out)
      self.assertIn("chatlane/media/upload.cpp -> chatlane/client/client.h no longer occurs", out)

      # --all lists the accepted ones too.
      rc, out = run(t.dir, "--all")
      self.assertEqual(rc, 1, out)
      self.assertIn("chatlane/queries/user.cpp:2: chatlane/client/client.h", out)

  def test_build_directories_are_not_read(self):
    files = {**HEADERS, "build/CMakeCache.txt": "", "build/chatlane/queries/x.cpp": includes("chatlane/client/client.h")}
    files["chatlane/build/CMakeCache.txt"] = ""
    files["chatlane/build/queries/x.cpp"] = includes("chatlane/client/client.h")
    with Tree(files) as t:
      rc, out = run(t.dir)
      self.assertEqual(rc, 0, out)

  def test_this_tree_passes_and_a_planted_upward_include_fails(self):
    rc, out = run(ROOT)
    self.assertEqual(rc, 0, out)
    self.assertIn("layers: passed", out)

    copy = tempfile.mkdtemp(prefix="layers-test-tree-")
    try:
      # The sources of the tree, without its build directories.
      def builds(here, names):
        return [n for n in names if n.startswith(".") or os.path.exists(os.path.join(here, n, "CMakeCache.txt"))]

      for top in os.listdir(ROOT):
        if os.path.isdir(os.path.join(ROOT, top)) and not builds(ROOT, [top]):
          shutil.copytree(os.path.join(ROOT, top), os.path.join(copy, top), ignore=builds)
      with open(os.path.join(copy, "chatlane/binary/node.h"), "a", encoding="utf-8") as f:
        f.write('#include "chatlane/receive/message.h"\n')
      with open(os.path.join(copy, "chatlane/binary/node.h"), encoding="utf-8") as f:
        lines = len(f.readlines())
      rc, out = run(copy)
      self.assertEqual(rc, 1, out)
      self.assertIn(f"chatlane/binary/node.h:{lines}: includes chatlane/receive/message.h: "
                    "layer binary may not include layer areas", out)
      self.assertIn("layers: FAILED: 1 includes run up the layers, 0 baseline lines stale", out)
    finally:
      shutil.rmtree(copy)


if __name__ == "__main__":
  unittest.main()
