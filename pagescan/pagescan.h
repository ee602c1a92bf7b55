// The pagescan program: "pagescan pdf <file>" writes the text of every page
// of a PDF, each after a "<<<PAGE n>>>" marker line; "pagescan ocr <file>"
// writes one line per piece of text recognised in an image. A failure is one
// line on standard error and exit status 1, and is always found before
// anything is written on standard output.
//
// Run is called once per process, from one thread.
#pragma once

#include <span>
#include <string>

#include "pagescan/output.h"
#include "pagescan/platform.h"

namespace pagescan {

// Runs the program on `args` (the arguments after the program name) and
// returns the exit status.
int Run(std::span<const std::string> args, Platform& platform, Writer& out, Writer& err);

}  // namespace pagescan
