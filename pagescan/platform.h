// What pagescan needs of the operating system: reading a PDF's page texts,
// and loading an image, making a bitmap of it and recognising its text.
//
// Each system gives one implementation: PDFKit, AppKit and Vision on macOS
// (platform_macos.mm), poppler and tesseract elsewhere (platform_linux.cpp).
// The program takes the page texts and the recognised lines as the platform
// gives them; how they are found is the platform's business.
//
// Not thread-safe: a Platform and everything it returns are used from one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/result.h"

namespace pagescan {

// The most pixels an image may declare. Twice a 600 dpi A3 scan
// (7016 x 9921, 69.6 million pixels), which also admits a 1200 dpi A4 scan
// (9921 x 14032); larger images are refused from their header, before their
// pixels are decoded. Decoding and recognition take about 4.5 bytes per pixel
// for a grey image and 11 for a colour one, so this bounds a run to about
// 1.6 GB instead of the 12 GB that 32767 x 32767 colour pixels would take.
constexpr int64_t kMaxImagePixels = 140'000'000;

// An open PDF document.
class PdfDocument {
 public:
  virtual ~PdfDocument() = default;

  virtual int PageCount() = 0;

  // The text of the page at `index` (from 0), or nothing when the document
  // has no page object there or the page has no text. Lines are separated by
  // "\n", without a line end after the last one.
  virtual std::optional<std::string> PageText(int index) = 0;

  // Whether the platform met errors in the pages' content while reading
  // their text so far: pages without text may then be pages it could not
  // read, as in an encrypted document that lost its encryption dictionary.
  virtual bool ContentErrors() { return false; }
};

// An image as loaded from a file, before it is made into a bitmap.
class Image {
 public:
  virtual ~Image() = default;
};

// An image in the form the text recogniser reads.
class Bitmap {
 public:
  virtual ~Bitmap() = default;
};

enum class RecognitionLevel {
  kAccurate,  // the slower, more thorough recogniser
  kFast,
};

struct RecognitionOptions {
  RecognitionLevel level = RecognitionLevel::kAccurate;
  // Correct recognised words against the languages' vocabularies.
  bool language_correction = true;
  // BCP 47 tags, most preferred first ("pt-BR", "en-US").
  std::vector<std::string> languages;
};

// One piece of recognised text (a line) with its best candidate reading.
struct TextObservation {
  // Absent when the recogniser offers no candidate for the piece.
  std::optional<std::string> best;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The document at `path`, or null when it cannot be opened as a PDF: not
  // a regular file (a FIFO, a device, a directory: refused without waiting),
  // not a PDF, locked by a user password, or with a page tree the platform
  // cannot use.
  virtual std::unique_ptr<PdfDocument> OpenPdf(const std::string& path) = 0;

  // The image at `path`, or null when it cannot be loaded as an image: not a
  // regular file, not an image, or declaring more than kMaxImagePixels.
  virtual std::unique_ptr<Image> LoadImage(const std::string& path) = 0;

  // A bitmap of the whole image, or null when it cannot be made.
  virtual std::unique_ptr<Bitmap> MakeBitmap(Image& image) = 0;

  // The text observations of `bitmap`, in the recogniser's order. A failure's
  // text is the recogniser's own description of it.
  virtual kit::Result<std::vector<TextObservation>> RecognizeText(Bitmap& bitmap,
                                                                  const RecognitionOptions& options) = 0;
};

// The implementation for the system the program was built for.
std::unique_ptr<Platform> NewPlatform();

}  // namespace pagescan
