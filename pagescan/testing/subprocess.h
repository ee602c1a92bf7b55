// Runs a program to its end and collects what it wrote, for tests and
// benchmarks that exercise real binaries.
//
// Functions are thread-safe; each call owns the child it starts.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "kit/result.h"

namespace pagescan::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  bool timed_out = false;
  std::string out;         // standard output
  std::string err;         // standard error
  double cpu_seconds = 0;  // user and system time of the child
};

struct ProcessOptions {
  // Extra "NAME=value" entries added to the inherited environment.
  std::vector<std::string> env;
  // When set, the child starts in this directory.
  std::string cwd;
  // When set, standard output goes straight to this file instead of being
  // collected (for benchmarks writing to /dev/null).
  std::string stdout_path;
  // The child is killed once this has passed.
  std::chrono::milliseconds timeout{60000};
};

// Starts `argv` (argv[0] is looked up in PATH when it has no slash), waits
// for it within the timeout and returns its status and output.
kit::Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace pagescan::testing
