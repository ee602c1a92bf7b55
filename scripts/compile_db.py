"""The translation units of a build's compile_commands.json, for the checks
that run a clang tool over them (scripts/tidy, scripts/thread-safety)."""

import json
import os
import re
import subprocess

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def prepare(build, cmake_args=(), env=None):
  """Configures BUILD (Ninja) unless it is, then builds the generated sources
  the translation units include (protocol-buffer headers, the embedded
  schema upgrades), and nothing else."""
  if not os.path.exists(os.path.join(build, "build.ninja")):
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=" + os.environ.get("VELMO_BUILD_TYPE", "Release"), *cmake_args],
                   check=True, env=env)
  targets = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], check=True, capture_output=True,
                           text=True).stdout
  generated = [line.rsplit(": ", 1)[0] for line in targets.splitlines()
               if line.endswith(": CUSTOM_COMMAND") and not line.rsplit(": ", 1)[0].endswith(".util")]
  if generated:
    subprocess.run(["ninja", "-C", build, *generated], check=True, stdout=subprocess.DEVNULL)


def units(build, paths=()):
  """The entries of BUILD's compile_commands.json for the sources of the
  tree and the batches of them (the build compiles a target's sources in
  batches, see CMakeLists.txt), not for generated sources. With PATHS, only
  the units that compile a source under one of them."""
  with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
    entries = json.load(f)
  build = os.path.realpath(build)
  wanted = [os.path.realpath(p) for p in paths]
  found = {}
  for e in entries:
    file = os.path.realpath(os.path.join(e["directory"], e["file"]))
    if file.startswith(build + os.sep):
      if "/Unity/" not in file:
        continue  # generated code
      with open(file, encoding="utf-8") as u:
        sources = [os.path.realpath(s) for s in re.findall(r'^#include "([^"]+)"', u.read(), re.M)]
    else:
      sources = [file]
    if wanted and not any(s == w or s.startswith(w + os.sep) for s in sources for w in wanted):
      continue
    found[file] = e
  return [found[f] for f in sorted(found)]
