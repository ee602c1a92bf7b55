// The platform layer on poppler (PDF text) and tesseract with leptonica
// (images and text recognition). The libraries report problems on standard
// error by default; pagescan owns its standard error (one line on failure,
// nothing on success), so their diagnostics are switched off here.
#include <leptonica/allheaders.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <string_view>

#include "kit/format.h"
#include "pagescan/platform.h"

namespace pagescan {
namespace {

void IgnorePopplerMessage(const std::string&, void*) {}
void IgnoreLeptonicaMessage(const char*) {}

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
    if (!doc) return nullptr;
    return std::make_unique<PopplerDocument>(std::move(doc));
  }

  std::unique_ptr<Image> LoadImage(const std::string& path) override {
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

    tesseract::TessBaseAPI api;
    // Sends tesseract's messages (missing data files, resolution guesses)
    // nowhere; it is a global setting, so it holds from Init on.
    api.SetVariable("debug_file", "/dev/null");
    std::vector<std::string> names;
    std::vector<std::string> values;
    if (!options.language_correction) {
      names = {"load_system_dawg", "load_freq_dawg"};
      values = {"0", "0"};
    }
    // The packaged models have one recogniser, the LSTM one, which is also
    // tesseract's most accurate; both levels use it.
    if (api.Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
      return kit::NewError(kit::Sprintf("não foi possível carregar os idiomas %s do tesseract", languages));
    }
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(static_cast<LeptonicaBitmap&>(bitmap).pix.get());
    if (api.Recognize(nullptr) != 0) return kit::NewError("o tesseract não conseguiu reconhecer a imagem");

    std::vector<TextObservation> observations;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it == nullptr) return observations;  // nothing was found on the page
    do {
      if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
      std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      TextObservation obs;
      if (raw != nullptr) {
        std::string text(raw.get());
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
        if (!text.empty()) obs.best = std::move(text);
      }
      observations.push_back(std::move(obs));
    } while (it->Next(tesseract::RIL_TEXTLINE));
    return observations;
  }
};

}  // namespace

std::unique_ptr<Platform> NewPlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace pagescan
