// Small PDF files written from text, for tests and benchmarks that need
// documents with known contents without shipping binary fixtures.
//
// Each page is a list of text lines set in Helvetica, one line under the
// other; a page with no lines has an empty content stream. Text is given as
// UTF-8 and may use the Latin-1 range (written in WinAnsiEncoding).
//
// Functions are pure and thread-safe.
#pragma once

#include <string>
#include <vector>

namespace pagescan::testing {

struct PdfPage {
  std::vector<std::string> lines;
};

struct PdfLayout {
  double width = 612;   // points
  double height = 792;  // points
  double font_size = 12;
  double margin = 72;
};

// The bytes of a PDF holding `pages` (possibly none), with a correct
// cross-reference table.
std::string MinimalPdf(const std::vector<PdfPage>& pages, const PdfLayout& layout = {});

}  // namespace pagescan::testing
