#include "pagescan/pagescan.h"

#include <string_view>
#include <vector>

namespace pagescan {
namespace {

constexpr std::string_view kUsage = "uso: pagescan <pdf|ocr> <arquivo>";

// Reports a failure: its line on standard error and exit status 1.
int Fail(Writer& err, std::string_view message) {
  std::string line(message);
  line += '\n';
  (void)err.Write(line);
  (void)err.Flush();
  return 1;
}

// Output that could not be delivered is a failure, not a success with
// missing text.
int FailOutput(Writer& err, const kit::Error& cause) { return Fail(err, "falha ao escrever a saída: " + cause.text()); }

int ExtractPdf(const std::string& path, Platform& platform, Writer& out, Writer& err) {
  constexpr std::string_view kCannotOpen = "não foi possível abrir o PDF";
  std::unique_ptr<PdfDocument> doc = platform.OpenPdf(path);
  if (!doc) return Fail(err, kCannotOpen);
  auto marker = [](int index) { return "<<<PAGE " + std::to_string(index + 1) + ">>>\n"; };
  const int pages = doc->PageCount();
  // Pages without text are held back until a page with text shows that the
  // document can be read: when none has text and the platform met errors in
  // their content (an encrypted document that lost its encryption
  // dictionary, say), the document is one that cannot be read, a failure
  // found before anything is written. Without such errors, textless pages
  // are simply pages without text.
  int held = 0;
  bool readable = false;
  for (int i = 0; i < pages; ++i) {
    std::optional<std::string> text = doc->PageText(i);
    if (!readable && (!text || text->empty())) {
      ++held;
      continue;
    }
    std::string chunk;
    for (int h = i - held; h < i; ++h) chunk += marker(h) + '\n';
    held = 0;
    readable = true;
    chunk += marker(i);
    if (text) chunk += *text;
    chunk += '\n';
    if (kit::Error e = out.Write(chunk)) return FailOutput(err, e);
  }
  if (!readable && doc->ContentErrors()) return Fail(err, kCannotOpen);
  for (int h = pages - held; h < pages; ++h) {
    if (kit::Error e = out.Write(marker(h) + '\n')) return FailOutput(err, e);
  }
  if (kit::Error e = out.Flush()) return FailOutput(err, e);
  return 0;
}

int RecognizeImage(const std::string& path, Platform& platform, Writer& out, Writer& err) {
  std::unique_ptr<Image> image = platform.LoadImage(path);
  if (!image) return Fail(err, "não foi possível abrir a imagem");
  std::unique_ptr<Bitmap> bitmap = platform.MakeBitmap(*image);
  if (!bitmap) return Fail(err, "não foi possível converter a imagem");
  RecognitionOptions options{
      .level = RecognitionLevel::kAccurate,
      .language_correction = true,
      .languages = {"pt-BR", "en-US"},
  };
  kit::Result<std::vector<TextObservation>> observations = platform.RecognizeText(*bitmap, options);
  if (!observations.ok()) return Fail(err, "falha no OCR: " + observations.error().text());
  for (const TextObservation& obs : *observations) {
    if (!obs.best) continue;
    std::string line = *obs.best;
    line += '\n';
    if (kit::Error e = out.Write(line)) return FailOutput(err, e);
  }
  if (kit::Error e = out.Flush()) return FailOutput(err, e);
  return 0;
}

}  // namespace

int Run(std::span<const std::string> args, Platform& platform, Writer& out, Writer& err) {
  if (args.size() < 2) return Fail(err, kUsage);
  const std::string& mode = args[0];
  const std::string& path = args[1];
  if (mode == "pdf") return ExtractPdf(path, platform, out, err);
  if (mode == "ocr") return RecognizeImage(path, platform, out, err);
  return Fail(err, "modo desconhecido: " + mode);
}

}  // namespace pagescan
