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

#include <cstdio>
#include <string_view>

#include "kit/format.h"
#include "pagescan/platform.h"

namespace pagescan {
namespace {

void IgnorePopplerMessage(const std::string&, void*) {}
void IgnoreLeptonicaMessage(const char*) {}

// The largest width and height tesseract recognises; it refuses larger
// images only after they have been decoded whole.
constexpr l_int32 kMaxImageSide = 32767;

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
class PopplerDocument : public PdfDocument {
 public:
  explicit PopplerDocument(std::unique_ptr<poppler::document> doc) : doc_(std::move(doc)) {}

  int PageCount() override { return doc_->pages(); }

  std::optional<std::string> PageText(int index) override {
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

 private:
  std::unique_ptr<poppler::document> doc_;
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
    poppler::set_debug_error_function(IgnorePopplerMessage, nullptr);
    setMsgSeverity(L_SEVERITY_NONE);
    leptSetStderrHandler(IgnoreLeptonicaMessage);
  }

  std::unique_ptr<PdfDocument> OpenPdf(const std::string& path) override {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    // A document that needs a user password has no pages to read; poppler
    // must not be asked for them.
    if (!doc || doc->is_locked()) return nullptr;
    return std::make_unique<PopplerDocument>(std::move(doc));
  }

  std::unique_ptr<Image> LoadImage(const std::string& path) override {
    SilentStderr silent;
    // The header first: an image larger than the recogniser can take is
    // refused before its pixels are decoded into memory.
    l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, cmap = 0;
    if (pixReadHeader(path.c_str(), &format, &width, &height, &bps, &spp, &cmap) != 0) return nullptr;
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) return nullptr;
    PixPtr pix(pixRead(path.c_str()));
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
      static char kSystemDawg[] = "load_system_dawg", kFreqDawg[] = "load_freq_dawg", kOff[] = "0";
      names = {kSystemDawg, kFreqDawg};
      values = {kOff, kOff};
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
};

}  // namespace

std::unique_ptr<Platform> NewPlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace pagescan
