// pagescan: the text of a PDF's pages, or the text recognised in an image.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "pagescan/output.h"
#include "pagescan/pagescan.h"
#include "pagescan/platform.h"

int main(int argc, char** argv) {
  // A reader that goes away must show up as a failed write, not kill us
  // silently halfway through a document.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  pagescan::FdWriter out(STDOUT_FILENO, 64 * 1024);
  pagescan::FdWriter err(STDERR_FILENO, 0);
  std::unique_ptr<pagescan::Platform> platform = pagescan::NewPlatform();
  return pagescan::Run(args, *platform, out, err);
}
