// The pagescan binary run as a child process on fixtures written by the
// tests: PDFs generated from text, images rendered from them with pdftoppm
// or written by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "pagescan/testing/minimal_pdf.h"
#include "pagescan/testing/subprocess.h"

namespace pagescan {
namespace {

using testing::MinimalPdf;
using testing::PdfLayout;
using testing::PdfPage;
using testing::ProcessOptions;
using testing::ProcessResult;

class PagescanProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = ::testing::TempDir() + "pagescan-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = new std::string(tmpl);
  }
  static void TearDownTestSuite() {
    (void)testing::RunProcess({"rm", "-rf", *dir_});
    delete dir_;
  }

  static std::string Path(const std::string& name) { return *dir_ + "/" + name; }

  static std::string Write(const std::string& name, const std::string& data) {
    std::string path = Path(name);
    EXPECT_FALSE(testing::WriteFile(path, data)) << path;
    return path;
  }

  static ProcessResult Pagescan(std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), PAGESCAN_BIN);
    kit::Result<ProcessResult> r = testing::RunProcess(args, options);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok()) return {};
    EXPECT_FALSE(r->timed_out);
    return *r;
  }

  static std::string* dir_;
};

std::string* PagescanProgramTest::dir_ = nullptr;

const std::vector<PdfPage> kThreePages = {{{"Primeira página"}}, {}, {{"Terceira"}}};
const std::string kThreePagesText = "<<<PAGE 1>>>\nPrimeira página\n<<<PAGE 2>>>\n\n<<<PAGE 3>>>\nTerceira\n";

// The same document with the catalog's cross-reference entry pointing at the
// wrong place, so poppler has to rebuild the table and complains meanwhile.
std::string DamagedThreePages() {
  std::string pdf = MinimalPdf(kThreePages);
  size_t entry = pdf.find(" 00000 n ", pdf.find("\nxref\n")) - 10;
  pdf.replace(entry, 10, "0000000001");
  return pdf;
}

TEST_F(PagescanProgramTest, PdfWritesEveryPageAfterItsMarker) {
  struct Case {
    const char* name;
    std::string pdf;
    std::vector<std::string> extra_args;
    std::string want;
  };
  const Case cases[] = {
      {"three pages, the second without text", MinimalPdf(kThreePages), {}, kThreePagesText},
      {"page text with newlines",
       MinimalPdf({{{"Linha um", "Linha dois", "(parênteses) e \\ barra"}}}),
       {},
       "<<<PAGE 1>>>\nLinha um\nLinha dois\n(parênteses) e \\ barra\n"},
      {"no pages", MinimalPdf({}), {}, ""},
      {"damaged cross-reference", DamagedThreePages(), {}, kThreePagesText},
      {"further arguments ignored", MinimalPdf(kThreePages), {"mais", "coisas"}, kThreePagesText},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = Write("doc" + std::to_string(n++) + ".pdf", c.pdf);
    std::vector<std::string> args = {"pdf", path};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    ProcessResult r = Pagescan(args);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.want) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(PagescanProgramTest, RelativePathIsTakenFromTheCurrentDirectory) {
  Write("relative.pdf", MinimalPdf(kThreePages));
  ProcessOptions options;
  options.cwd = Path("");
  ProcessResult r = Pagescan({"pdf", "relative.pdf"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kThreePagesText);
  EXPECT_EQ(r.err, "");
}

TEST_F(PagescanProgramTest, FailuresWriteOneLineAndExitOne) {
  std::string text_file = Write("notes.txt", "não sou um PDF nem uma imagem\n");
  std::string pdf = Write("ok.pdf", MinimalPdf(kThreePages));
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  };
  const Case cases[] = {
      {{}, "uso: pagescan <pdf|ocr> <arquivo>\n"},
      {{"pdf"}, "uso: pagescan <pdf|ocr> <arquivo>\n"},
      {{"PDF", pdf}, "modo desconhecido: PDF\n"},
      {{"txt", pdf}, "modo desconhecido: txt\n"},
      {{"pdf", Path("missing.pdf")}, "não foi possível abrir o PDF\n"},
      {{"pdf", text_file}, "não foi possível abrir o PDF\n"},
      {{"pdf", Path("")}, "não foi possível abrir o PDF\n"},  // a directory
      {{"ocr", Path("missing.png")}, "não foi possível abrir a imagem\n"},
      {{"ocr", text_file}, "não foi possível abrir a imagem\n"},
      {{"ocr", pdf}, "não foi possível abrir a imagem\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Pagescan(c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, c.want_err) << shown;
  }
}

TEST_F(PagescanProgramTest, OutputThatCannotBeWrittenFails) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  std::string pdf = Write("full.pdf", MinimalPdf(kThreePages));
  ProcessOptions options;
  options.stdout_path = "/dev/full";
  ProcessResult r = Pagescan({"pdf", pdf}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "falha ao escrever a saída: No space left on device\n");
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST_F(PagescanProgramTest, OcrReadsTheWordsOfARenderedPage) {
  std::string pdf = Write("words.pdf", MinimalPdf({{{"Bom dia mundo", "Texto reconhecido"}}},
                                                  {.width = 360, .height = 120, .font_size = 24, .margin = 20}));
  std::string prefix = Path("words");
  kit::Result<ProcessResult> render =
      testing::RunProcess({"pdftoppm", "-r", "150", "-png", "-singlefile", pdf, prefix});
  ASSERT_TRUE(render.ok()) << "pdftoppm (poppler-utils) is needed: " << render.error().text();
  ASSERT_EQ(render->status, 0) << render->err;

  ProcessResult r = Pagescan({"ocr", prefix + ".png"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Words(r.out), (std::vector<std::string>{"Bom", "dia", "mundo", "Texto", "reconhecido"})) << r.out;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find("\n\n"), std::string::npos) << "one line per recognised text";
}

// A grey image without resolution information: tesseract would talk about
// the resolution it guesses, and must not do so on our standard error.
TEST_F(PagescanProgramTest, OcrOfAnImageWithoutTextWritesNothing) {
  std::string pgm = "P5\n160 80\n255\n" + std::string(160 * 80, '\xF0');
  std::string path = Write("blank.pgm", pgm);
  ProcessResult r = Pagescan({"ocr", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Only tesseract can be starved of its language data from outside.
TEST_F(PagescanProgramTest, OcrWithoutLanguageDataFails) {
#ifndef PAGESCAN_TESSERACT
  GTEST_SKIP() << "the recogniser is not tesseract";
#endif
  std::string path = Write("small.pgm", "P5\n8 8\n255\n" + std::string(64, '\xFF'));
  ProcessOptions options;
  options.env = {"TESSDATA_PREFIX=" + Path("no-tessdata")};
  ProcessResult r = Pagescan({"ocr", path}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("falha no OCR: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

}  // namespace
}  // namespace pagescan
