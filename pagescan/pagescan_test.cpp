// The program's logic over a scripted platform: the cases that real PDF and
// recognition libraries cannot be made to produce on demand.
#include "pagescan/pagescan.h"

#include <gtest/gtest.h>

#include <functional>

namespace pagescan {
namespace {

class StringWriter : public Writer {
 public:
  explicit StringWriter(bool fail = false) : fail_(fail) {}
  kit::Error Write(std::string_view text) override {
    // Fails before storing anything, so text() stays empty. Flush still succeeds, which means the
    // failure can only surface through Write.
    if (fail_) return kit::NewError("No space left on device");
    text_ += text;
    return {};
  }
  kit::Error Flush() override { return {}; }
  const std::string& text() const { return text_; }

 private:
  bool fail_;
  std::string text_;
};

// The defaults describe a run in which each step succeeds but finds nothing, so a case sets only
// what it wants to differ.
struct Script {
  bool pdf_opens = true;
  std::vector<std::optional<std::string>> pages;
  // The platform met errors in the pages' content.
  bool content_errors = false;
  bool image_loads = true;
  bool bitmap_made = true;
  // Default-constructed, it means no error.
  kit::Error recognition_error;
  std::vector<TextObservation> observations;
};

class ScriptedPlatform : public Platform {
 public:
  explicit ScriptedPlatform(Script script) : script_(std::move(script)) {}

  class Doc : public PdfDocument {
   public:
    explicit Doc(const Script& s) : s_(s) {}
    int PageCount() override { return static_cast<int>(s_.pages.size()); }
    std::optional<std::string> PageText(int index) override { return s_.pages.at(index); }
    bool ContentErrors() override { return s_.content_errors; }

   private:
    // Refers to the platform's own script, so the platform must outlive each document it opens.
    const Script& s_;
  };

  std::unique_ptr<PdfDocument> OpenPdf(const std::string& path) override {
    opened = path;
    return script_.pdf_opens ? std::make_unique<Doc>(script_) : nullptr;
  }
  std::unique_ptr<Image> LoadImage(const std::string& path) override {
    opened = path;
    return script_.image_loads ? std::make_unique<Image>() : nullptr;
  }
  std::unique_ptr<Bitmap> MakeBitmap(Image&) override {
    return script_.bitmap_made ? std::make_unique<Bitmap>() : nullptr;
  }
  kit::Result<std::vector<TextObservation>> RecognizeText(Bitmap&, const RecognitionOptions& options) override {
    asked = options;
    // Checked first, so scripted observations are dropped when an error is set too.
    if (script_.recognition_error) return script_.recognition_error;
    return script_.observations;
  }

  std::string opened;
  // Empty until RecognizeText is called, which tells "never asked" apart from "asked with
  // defaults".
  std::optional<RecognitionOptions> asked;

 private:
  Script script_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

using ScriptEdit = std::function<void(Script&)>;

Outcome RunWith(std::vector<std::string> args, const ScriptEdit& setup, ScriptedPlatform** seen = nullptr,
                bool out_fails = false) {
  // Static so that the pointer handed out through `seen` still works after the return. The next
  // call replaces the platform, and a pointer from an earlier call then dangles.
  static std::unique_ptr<ScriptedPlatform> last;
  Script script;
  // Calling an empty std::function throws, and cases without a setup pass one.
  if (setup) setup(script);
  last = std::make_unique<ScriptedPlatform>(std::move(script));
  if (seen != nullptr) *seen = last.get();
  // Only standard output can be made to fail; standard error keeps working so that the message
  // about the failure can be read.
  StringWriter out(out_fails), err;
  int status = Run(args, *last, out, err);
  return {status, out.text(), err.text()};
}

TEST(PagescanTest, PdfPagesEachAfterTheirMarker) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> pages;
    std::string want;
    bool content_errors = false;
  };
  // With {nullopt, "", "três", nullopt}, pages 1 and 2 are held back until page 3 has text, then
  // all three markers go out in one write. Page 4 is written directly, since the document has
  // already proved readable.
  const Case cases[] = {
      {"second page without text",
       {"um", std::nullopt, "três"},
       "<<<PAGE 1>>>\num\n<<<PAGE 2>>>\n\n<<<PAGE 3>>>\ntrês\n"},
      {"empty page text", {""}, "<<<PAGE 1>>>\n\n"},
      {"text with newlines as it is", {"a\nb\n\nc"}, "<<<PAGE 1>>>\na\nb\n\nc\n"},
      {"no pages", {}, ""},
      {"no page with text", {std::nullopt, "", std::nullopt}, "<<<PAGE 1>>>\n\n<<<PAGE 2>>>\n\n<<<PAGE 3>>>\n\n"},
      // Errors in some pages' content do not spoil a document that yields
      // text: its pages are written as they came, textless ones included.
      {"errors, text on a later page",
       {std::nullopt, "", "três", std::nullopt},
       "<<<PAGE 1>>>\n\n<<<PAGE 2>>>\n\n<<<PAGE 3>>>\ntrês\n<<<PAGE 4>>>\n\n",
       true},
      {"errors, text on the first page", {"um", std::nullopt}, "<<<PAGE 1>>>\num\n<<<PAGE 2>>>\n\n", true},
  };
  for (const Case& c : cases) {
    Outcome o = RunWith({"pdf", "doc.pdf"}, [&](Script& s) {
      s.pages = c.pages;
      s.content_errors = c.content_errors;
    });
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_EQ(o.out, c.want) << c.name;
    EXPECT_EQ(o.err, "") << c.name;
  }
}

TEST(PagescanTest, OcrWritesOneLinePerObservationWithACandidate) {
  ScriptedPlatform* platform = nullptr;
  Outcome o = RunWith(
      {"ocr", "img.png", "extra", "args"},
      [](Script& s) {
        // The observation without a candidate gives no line at all, while the empty candidate
        // gives a blank one, hence the two newlines after "primeira".
        s.observations = {{"primeira"}, {std::nullopt}, {""}, {"segunda linha"}};
      },
      &platform);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "primeira\n\nsegunda linha\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(platform->opened, "img.png");
  // ASSERT rather than EXPECT: the lines below dereference the optional.
  ASSERT_TRUE(platform->asked.has_value());
  EXPECT_EQ(platform->asked->level, RecognitionLevel::kAccurate);
  EXPECT_TRUE(platform->asked->language_correction);
  EXPECT_EQ(platform->asked->languages, (std::vector<std::string>{"pt-BR", "en-US"}));
}

TEST(PagescanTest, FailuresAreOneLineOnStandardErrorAndNothingOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    ScriptEdit setup;
    std::string want_err;
  };
  const Case cases[] = {
      {{}, {}, "uso: pagescan <pdf|ocr> <arquivo>\n"},
      {{"pdf"}, {}, "uso: pagescan <pdf|ocr> <arquivo>\n"},
      {{"PDF", "doc.pdf"}, {}, "modo desconhecido: PDF\n"},
      {{"", "doc.pdf"}, {}, "modo desconhecido: \n"},
      {{"pdf", "doc.pdf"}, [](Script& s) { s.pdf_opens = false; }, "não foi possível abrir o PDF\n"},
      // Not one page could be read: the document cannot be, and that is a
      // failure rather than an empty success.
      {{"pdf", "doc.pdf"},
       [](Script& s) {
         s.pages = {std::nullopt, "", std::nullopt};
         s.content_errors = true;
       },
       "não foi possível abrir o PDF\n"},
      {{"ocr", "img.png"}, [](Script& s) { s.image_loads = false; }, "não foi possível abrir a imagem\n"},
      {{"ocr", "img.png"}, [](Script& s) { s.bitmap_made = false; }, "não foi possível converter a imagem\n"},
      {{"ocr", "img.png"},
       [](Script& s) {
         s.recognition_error = kit::NewError("a solicitação falhou");
         // Must not reach the output: a failed recognition reports only its error.
         s.observations = {{"nunca"}};
       },
       "falha no OCR: a solicitação falhou\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunWith(c.args, c.setup);
    EXPECT_EQ(o.status, 1) << c.want_err;
    EXPECT_EQ(o.out, "") << c.want_err;
    EXPECT_EQ(o.err, c.want_err);
  }
}

// Text that never reached its reader is a failure, not a success.
TEST(PagescanTest, UndeliveredOutputFails) {
  // Both modes share one setup, which fills pages and observations alike so that either mode has
  // something to write and so meets the failing writer.
  for (const std::string mode : {"pdf", "ocr"}) {
    Outcome o = RunWith(
        {mode, "f"},
        [](Script& s) {
          s.pages = {"texto"};
          s.observations = {{"texto"}};
        },
        nullptr, true);
    EXPECT_EQ(o.status, 1) << mode;
    EXPECT_EQ(o.err, "falha ao escrever a saída: No space left on device\n") << mode;
  }
}

}  // namespace
}  // namespace pagescan
