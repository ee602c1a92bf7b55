// The platform layer on poppler (PDF text) and tesseract with leptonica
// (images and text recognition). The libraries report problems on standard
// error by default; pagescan owns its standard error (one line on failure,
// nothing on success), so their diagnostics are switched off here.
#include <dlfcn.h>
#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <tesseract/capi.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "kit/format.h"
#include "pagescan/input_file.h"
#include "pagescan/platform.h"

namespace pagescan {
namespace {

// poppler's messages, counted instead of printed.
struct PopplerMessages {
  long long all = 0;         // every message poppler has reported in this process
  long long empty_tree = 0;  // of them, those saying the page tree counts 0 pages
};

// `closure` is the platform's PopplerMessages.
void CountPopplerMessage(const std::string& text, void* closure) {
  auto* messages = static_cast<PopplerMessages*>(closure);
  ++messages->all;
  constexpr std::string_view kEmptyTree = "Invalid page count 0";
  if (std::string_view(text).ends_with(kEmptyTree)) ++messages->empty_tree;
}
void IgnorePopplerMessage(const std::string&, void*) {}
void IgnoreLeptonicaMessage(const char*) {}

// The largest width and height tesseract recognises; it refuses larger
// images only after they have been decoded whole.
constexpr int64_t kMaxImageSide = 32767;

// The name through which the libraries, which take file names rather than
// descriptors, read an open file: the kernel's name for the descriptor,
// which opens the very file the descriptor holds, whatever has become of the
// name it was opened by since.
std::string DescriptorPath(const InputFile& file) { return kit::Sprintf("/proc/self/fd/%d", file.fd()); }

bool SizeFits(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Whether the BMP's info header declares a size within bounds (leptonica's
// header reader decodes a BMP whole to learn it). A negative height stands
// for rows stored top down.
bool BmpSizeFits(FILE* f) {
  unsigned char head[26];
  if (std::fread(head, 1, sizeof head, f) != sizeof head) return false;
  auto le32 = [&](int at) {
    return static_cast<int32_t>(uint32_t{head[at]} | uint32_t{head[at + 1]} << 8 | uint32_t{head[at + 2]} << 16 |
                                uint32_t{head[at + 3]} << 24);
  };
  if (le32(14) == 12) {  // the old core header: unsigned 16-bit sides
    return SizeFits(head[18] | head[19] << 8, head[20] | head[21] << 8);
  }
  const int64_t height = le32(22);
  return SizeFits(le32(18), height < 0 ? -height : height);
}

// Whether every image of the GIF declares a size within bounds. giflib
// decodes each image into a buffer of the size its own descriptor declares,
// whatever the logical screen says, so the walk visits them all (and
// leptonica's header reader decodes a GIF whole). Where the structure stops
// making sense the walk stops too, as giflib's reading does.
bool GifSizeFits(FILE* f) {
  unsigned char head[13];
  if (std::fread(head, 1, sizeof head, f) != sizeof head) return false;
  auto le16 = [](const unsigned char* p) { return int64_t{p[0]} | int64_t{p[1]} << 8; };
  if (!SizeFits(le16(head + 6), le16(head + 8))) return false;
  auto skip_colour_table = [&](int flags) {
    return (flags & 0x80) == 0 || std::fseek(f, 3L << ((flags & 7) + 1), SEEK_CUR) == 0;
  };
  auto skip_sub_blocks = [&] {
    int n = 0;
    while ((n = std::getc(f)) > 0) {
      if (std::fseek(f, n, SEEK_CUR) != 0) return false;
    }
    return n == 0;
  };
  if (!skip_colour_table(head[10])) return true;
  for (;;) {
    const int kind = std::getc(f);
    if (kind == 0x21) {  // an extension: its label, then its data
      if (std::getc(f) == EOF || !skip_sub_blocks()) return true;
    } else if (kind == 0x2C) {  // an image: left, top, width, height, flags
      unsigned char desc[9];
      if (std::fread(desc, 1, sizeof desc, f) != sizeof desc) return true;
      if (!SizeFits(le16(desc + 4), le16(desc + 6))) return false;
      if (!skip_colour_table(desc[8]) || std::getc(f) == EOF || !skip_sub_blocks()) return true;
    } else {  // the trailer, the end of the file, or bytes giflib refuses too
      return true;
    }
  }
}

// Whether the image file declares a size within bounds, read from its
// header alone.
bool DeclaredSizeFits(const std::string& path) {
  l_int32 format = IFF_UNKNOWN;
  if (findFileFormat(path.c_str(), &format) != 0) return false;
  if (format == IFF_BMP || format == IFF_GIF) {
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rbe"));
    if (!f) return false;
    return format == IFF_BMP ? BmpSizeFits(f.get()) : GifSizeFits(f.get());
  }
  l_int32 width = 0, height = 0, bps = 0, spp = 0, cmap = 0;
  if (pixReadHeader(path.c_str(), &format, &width, &height, &bps, &spp, &cmap) != 0) return false;
  return SizeFits(width, height);
}

// Sends standard error to /dev/null for the life of the object. The image
// decoders under leptonica (libpng, libjpeg) write their own diagnostics
// there ("libpng error: Read Error", "Premature end of JPEG file") with no
// way to turn them off. Not thread-safe: the descriptor is the process's; the
// platform is used from one thread.
class SilentStderr {
 public:
  SilentStderr() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~SilentStderr() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  SilentStderr(const SilentStderr&) = delete;
  SilentStderr& operator=(const SilentStderr&) = delete;

 private:
  int saved_ = -1;
};

// Page text from poppler's text output in reading order, the order in which
// the page is read rather than the order in which it was drawn.
// `messages` counts poppler's messages; those that come while a page is read
// are errors in the pages' content.
class PopplerDocument : public PdfDocument {
 public:
  PopplerDocument(std::unique_ptr<poppler::document> doc, const long long* messages)
      : doc_(std::move(doc)), messages_(messages) {}

  int PageCount() override { return doc_->pages(); }

  bool ContentErrors() override { return content_errors_; }

  std::optional<std::string> PageText(int index) override {
    const long long before = *messages_;
    std::optional<std::string> text = ReadPage(index);
    if (*messages_ != before) content_errors_ = true;
    return text;
  }

 private:
  std::optional<std::string> ReadPage(int index) {
    std::unique_ptr<poppler::page> page(doc_->create_page(index));
    if (!page) return std::nullopt;
    poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text(utf8.begin(), utf8.end());
    // poppler ends every line, the last one too, and may close the page with
    // a form feed; the page's text itself has neither at its end.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\f')) text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
  }

  std::unique_ptr<poppler::document> doc_;
  const long long* messages_;
  bool content_errors_ = false;
};

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

class LeptonicaImage : public Image {
 public:
  explicit LeptonicaImage(PixPtr pix) : pix(std::move(pix)) {}
  PixPtr pix;
};

class LeptonicaBitmap : public Bitmap {
 public:
  explicit LeptonicaBitmap(PixPtr pix) : pix(std::move(pix)) {}
  PixPtr pix;
};

// tesseract brings in several dozen libraries of its own, which would add
// their loading time to every start, mode "pdf" included. So it is not linked
// but opened when an image is to be recognised, and called through its C
// interface, whose declarations give the types of the looked-up functions.
struct TesseractApi {
#define PAGESCAN_TESSERACT_FUNCTIONS(X) \
  X(TessBaseAPICreate)                  \
  X(TessBaseAPIDelete)                  \
  X(TessBaseAPISetVariable)             \
  X(TessBaseAPIInit4)                   \
  X(TessBaseAPISetPageSegMode)          \
  X(TessBaseAPISetImage2)               \
  X(TessBaseAPIRecognize)               \
  X(TessBaseAPIGetIterator)             \
  X(TessResultIteratorDelete)           \
  X(TessResultIteratorGetUTF8Text)      \
  X(TessResultIteratorNext)             \
  X(TessDeleteText)
#define PAGESCAN_DECLARE(name) decltype(&::name) name = nullptr;
  PAGESCAN_TESSERACT_FUNCTIONS(PAGESCAN_DECLARE)
#undef PAGESCAN_DECLARE
};

kit::Result<TesseractApi> OpenTesseract() {
  // Kept open for the rest of the process: the program ends after one image.
  void* lib = ::dlopen(PAGESCAN_TESSERACT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return kit::NewError(kit::Sprintf("não foi possível carregar o tesseract: %s", ::dlerror()));
  TesseractApi api;
#define PAGESCAN_LOOK_UP(name)                                                    \
  api.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name));            \
  if (api.name == nullptr) {                                                      \
    return kit::NewError(kit::Sprintf("o tesseract não tem a função %s", #name)); \
  }
  PAGESCAN_TESSERACT_FUNCTIONS(PAGESCAN_LOOK_UP)
#undef PAGESCAN_LOOK_UP
  return api;
}

// tesseract's names for the languages pagescan asks for.
kit::Result<std::string> TesseractLanguage(std::string_view tag) {
  std::string_view primary = tag.substr(0, tag.find('-'));
  if (primary == "pt") return std::string("por");
  if (primary == "en") return std::string("eng");
  return kit::NewError(kit::Sprintf("idioma não suportado: %s", tag));
}

class LinuxPlatform : public Platform {
 public:
  LinuxPlatform() {
    poppler::set_debug_error_function(CountPopplerMessage, &poppler_messages_);
    setMsgSeverity(L_SEVERITY_NONE);
    leptSetStderrHandler(IgnoreLeptonicaMessage);
  }
  // poppler's callback is the process's: it must not outlive the counter.
  ~LinuxPlatform() override { poppler::set_debug_error_function(IgnorePopplerMessage, nullptr); }
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  std::unique_ptr<PdfDocument> OpenPdf(const std::string& path) override {
    kit::Result<InputFile> file = InputFile::Open(path);
    if (!file.ok()) return nullptr;
    const PopplerMessages before = poppler_messages_;
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(DescriptorPath(*file)));
    // A document that needs a user password has no pages to read; poppler
    // must not be asked for them.
    if (!doc || doc->is_locked()) return nullptr;
    // No pages with a complaint: poppler refused the page tree's count and
    // reads none of its pages. A count of 0 is a document without pages
    // (poppler complains about an empty page tree too); a negative count, or
    // one above the file's objects, is a page tree that cannot be read.
    // (poppler reads the page tree when first asked for the count.)
    const int pages = doc->pages();
    const long long complaints = poppler_messages_.all - before.all;
    const long long empty_tree = poppler_messages_.empty_tree - before.empty_tree;
    if (pages <= 0 && complaints != empty_tree) return nullptr;
    return std::make_unique<PopplerDocument>(std::move(doc), &poppler_messages_.all);
  }

  std::unique_ptr<Image> LoadImage(const std::string& path) override {
    kit::Result<InputFile> file = InputFile::Open(path);
    if (!file.ok()) return nullptr;
    const std::string name = DescriptorPath(*file);
    SilentStderr silent;
    // The header first: an image larger than the recogniser can take, or
    // than memory should hold, is refused before its pixels are decoded.
    if (!DeclaredSizeFits(name)) return nullptr;
    PixPtr pix(pixRead(name.c_str()));
    if (!pix) return nullptr;
    return std::make_unique<LeptonicaImage>(std::move(pix));
  }

  // The recogniser reads one-bit, eight-bit grey and 32-bit colour images
  // without a colour map; every other form is brought to one of these.
  std::unique_ptr<Bitmap> MakeBitmap(Image& image) override {
    Pix* src = static_cast<LeptonicaImage&>(image).pix.get();
    if (pixGetWidth(src) <= 0 || pixGetHeight(src) <= 0) return nullptr;
    PixPtr pix;
    if (pixGetColormap(src) != nullptr) {
      pix.reset(pixRemoveColormap(src, REMOVE_CMAP_BASED_ON_SRC));
    } else {
      pix.reset(pixClone(src));
    }
    if (!pix) return nullptr;
    int depth = pixGetDepth(pix.get());
    if (depth == 16) {
      pix.reset(pixConvert16To8(pix.get(), L_MS_BYTE));
    } else if (depth != 1 && depth != 8 && depth != 32) {
      pix.reset(pixConvertTo8(pix.get(), 0));
    }
    if (!pix) return nullptr;
    return std::make_unique<LeptonicaBitmap>(std::move(pix));
  }

  kit::Result<std::vector<TextObservation>> RecognizeText(Bitmap& bitmap, const RecognitionOptions& options) override {
    std::string languages;
    for (const std::string& tag : options.languages) {
      if (!languages.empty()) languages += '+';
      languages += TRY(TesseractLanguage(tag));
    }
    if (languages.empty()) return kit::NewError("nenhum idioma pedido");

    TesseractApi tess = TRY(OpenTesseract());
    std::unique_ptr<TessBaseAPI, decltype(tess.TessBaseAPIDelete)> api(tess.TessBaseAPICreate(),
                                                                       tess.TessBaseAPIDelete);
    // Sends tesseract's messages (missing data files, resolution guesses)
    // nowhere; it is a global setting, so it holds from Init on.
    tess.TessBaseAPISetVariable(api.get(), "debug_file", "/dev/null");
    std::vector<char*> names;
    std::vector<char*> values;
    if (!options.language_correction) {
      static char system_dawg[] = "load_system_dawg", freq_dawg[] = "load_freq_dawg", off[] = "0";
      names = {system_dawg, freq_dawg};
      values = {off, off};
    }
    // The packaged models have one recogniser, the LSTM one, which is also
    // tesseract's most accurate; both levels use it.
    if (tess.TessBaseAPIInit4(api.get(), nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, names.data(),
                              values.data(), names.size(), false) != 0) {
      return kit::NewError(kit::Sprintf("não foi possível carregar os idiomas %s do tesseract", languages));
    }
    tess.TessBaseAPISetPageSegMode(api.get(), tesseract::PSM_AUTO);
    tess.TessBaseAPISetImage2(api.get(), static_cast<LeptonicaBitmap&>(bitmap).pix.get());
    if (tess.TessBaseAPIRecognize(api.get(), nullptr) != 0) {
      return kit::NewError("o tesseract não conseguiu reconhecer a imagem");
    }

    std::vector<TextObservation> observations;
    std::unique_ptr<TessResultIterator, decltype(tess.TessResultIteratorDelete)> it(
        tess.TessBaseAPIGetIterator(api.get()), tess.TessResultIteratorDelete);
    if (it == nullptr) return observations;  // nothing was found on the page
    do {
      char* raw = tess.TessResultIteratorGetUTF8Text(it.get(), tesseract::RIL_TEXTLINE);
      if (raw == nullptr) continue;  // an empty page
      std::string text(raw);
      tess.TessDeleteText(raw);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
      TextObservation obs;
      if (!text.empty()) obs.best = std::move(text);
      observations.push_back(std::move(obs));
    } while (tess.TessResultIteratorNext(it.get(), tesseract::RIL_TEXTLINE));
    return observations;
  }

 private:
  PopplerMessages poppler_messages_;
};

}  // namespace

std::unique_ptr<Platform> NewPlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace pagescan
