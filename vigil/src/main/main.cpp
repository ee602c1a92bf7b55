// vigil: supervises an AI agent's task episodes from a replayed file or the
// host's live event stream.
#include <csignal>
#include <string>
#include <vector>

#include "vigil/src/main/cli.h"

int main(int argc, char** argv) {
  // A reader that went away must give an error text, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vigil::cli::run_cli(args);
}
