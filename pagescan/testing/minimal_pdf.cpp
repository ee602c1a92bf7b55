/*
 * Builds the PDF as a list of object bodies, then writes them out in order, noting the byte offset
 * of each for the cross-reference table. An object's number is its place in the list plus one, so
 * references such as "3 0 R" hold only while the push order stays as it is. Page text is escaped
 * into string literals inside each page's content stream.
 */
#include "pagescan/testing/minimal_pdf.h"

#include <cstdlib>

#include "kit/format.h"

namespace pagescan::testing {
namespace {

// A PDF string literal in WinAnsiEncoding. Code points outside Latin-1 are a
// mistake of the caller, so they abort rather than produce a silent '?'.
std::string PdfString(const std::string& utf8) {
  std::string out = "(";
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned cp = c;
    if (c >= 0x80) {
      if ((c & 0xE0) != 0xC0 || i + 1 >= utf8.size()) std::abort();
      // Joins a two-byte sequence: "é" is C3 A9, giving (3 << 6) | 0x29 = 0xE9.
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      if (cp > 0xFF) std::abort();
      i += 2;
    } else {
      i += 1;
    }
    if (cp == '(' || cp == ')' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp >= 0x7F) {
      // Always three octal digits, so a digit that follows in the text is not taken into the
      // escape: 0xE9 becomes \351.
      out += kit::Sprintf("\\%03o", cp);
    } else {
      out += static_cast<char>(cp);
    }
  }
  out += ")";
  return out;
}

std::string ContentStream(const PdfPage& page, const PdfLayout& layout) {
  if (page.lines.empty()) return "";
  // With the default layout the first baseline is at 792 - 72 - 12 = 708 and the line spacing is
  // 16.8.
  std::string s = kit::Sprintf("BT /F1 %g Tf %g TL %g %g Td\n", layout.font_size, layout.font_size * 1.4, layout.margin,
                               layout.height - layout.margin - layout.font_size);
  for (size_t i = 0; i < page.lines.size(); ++i) {
    s += PdfString(page.lines[i]);
    // The ' operator moves down one TL before showing its text, so the first line uses Tj to stay
    // at the Td position.
    s += i == 0 ? " Tj\n" : " '\n";
  }
  s += "ET\n";
  return s;
}

}  // namespace

std::string MinimalPdf(const std::vector<PdfPage>& pages, const PdfLayout& layout) {
  // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content
  // stream for each page.
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (!kids.empty()) kids += ' ';
    // Pages take the even numbers from 4 and their contents the odd ones from 5, matching the
    // pushes below.
    kids += kit::Sprintf("%d 0 R", 4 + 2 * i);
  }
  objects.push_back(kit::Sprintf("<< /Type /Pages /Kids [%s] /Count %d >>", kids, pages.size()));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    objects.push_back(
        kit::Sprintf("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %g %g] /Resources << /Font << /F1 3 0 R >> >> "
                     "/Contents %d 0 R >>",
                     layout.width, layout.height, 5 + 2 * i));
    std::string content = ContentStream(pages[i], layout);
    objects.push_back(kit::Sprintf("<< /Length %d >>\nstream\n%sendstream", content.size(), content));
  }

  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += kit::Sprintf("%d 0 obj\n%s\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = pdf.size();
  pdf += kit::Sprintf("xref\n0 %d\n0000000000 65535 f \n", objects.size() + 1);
  // Readers find entries by index, so each must be exactly 20 bytes, counting the space before the
  // newline.
  for (size_t off : offsets) pdf += kit::Sprintf("%010d 00000 n \n", off);
  pdf += kit::Sprintf("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

}  // namespace pagescan::testing
