// Runs a program to its end for a test, with a deadline, and collects what it
// wrote to its standard output and error.
//
// The child starts with standard input from /dev/null, SIGPIPE at its
// default action and in a process group of its own; when the deadline passes,
// that group (the child and whatever it started) is killed. Each call owns
// the child it starts; calls are thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "kit/result.h"

namespace kit::testing {

struct ProcessOptions {
  // "NAME=value" entries set in the child's environment, replacing inherited
  // variables of the same name.
  std::vector<std::string> env;
  // Names of inherited variables the child does not get.
  std::vector<std::string> unset_env;
  // When set, the child starts in this directory.
  std::string cwd;
  // When set, standard output goes straight to this file instead of being
  // collected (for benchmarks writing to /dev/null).
  std::string stdout_path;
  // Standard output is a pipe whose reading end is already closed, so the
  // child's writes fail (EPIPE, or SIGPIPE when it does not ignore it).
  bool stdout_closed = false;
  // The child is killed once this has passed.
  std::chrono::milliseconds timeout{60000};
};

struct ProcessResult {
  int pid = -1;     // the child's process id
  int status = -1;  // exit status, or -1 when the child did not exit normally
  int signal = 0;   // the signal that ended the child, or 0
  bool timed_out = false;
  std::string out;         // standard output
  std::string err;         // standard error
  double cpu_seconds = 0;  // user and system time of the child
};

// Starts `argv` (argv[0] is looked up in PATH when it has no slash), waits
// for it within the timeout and returns its status and output. Errors are
// failures to start it; a child that fails or is killed is a result.
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace kit::testing
