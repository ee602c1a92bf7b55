// The pagescan binary run as a child process on fixtures written by the
// tests: PDFs generated from text, images rendered from them with pdftoppm
// or written by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <sstream>

#include "kit/format.h"
#include "kit/io.h"
#include "kit/testing/process.h"
#include "kit/testing/temp_dir.h"
#include "pagescan/testing/minimal_pdf.h"

namespace pagescan {
namespace {

using kit::testing::ProcessOptions;
using kit::testing::ProcessResult;
using testing::MinimalPdf;
using testing::PdfLayout;
using testing::PdfPage;

class PagescanProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new kit::testing::TempDir("pagescan"); }
  static void TearDownTestSuite() { delete dir_; }

  static std::string Path(const std::string& name) { return dir_->File(name); }

  static std::string Write(const std::string& name, const std::string& data) {
    std::string path = Path(name);
    EXPECT_FALSE(kit::testing::WriteFile(path, data)) << path;
    return path;
  }

  static ProcessResult Pagescan(std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), PAGESCAN_BIN);
    kit::Result<ProcessResult> r = kit::testing::RunProcess(args, options);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok()) return {};
    EXPECT_FALSE(r->timed_out);
    return *r;
  }

  static kit::testing::TempDir* dir_;
};

kit::testing::TempDir* PagescanProgramTest::dir_ = nullptr;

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

// A PDF that needs a user password, written by hand: an empty page tree and
// the standard security handler (revision 2) with O and U strings of zeros,
// which no password opens.
std::string LockedByHand() {
  const std::string zeros(64, '0');
  std::string body = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  auto object = [&](const std::string& text) {
    offsets.push_back(body.size());
    body += std::to_string(offsets.size()) + " 0 obj\n" + text + "\nendobj\n";
  };
  object("<</Type/Catalog/Pages 2 0 R>>");
  object("<</Type/Pages/Kids[]/Count 0>>");
  object("<</Filter/Standard/V 1/R 2/O<" + zeros + ">/U<" + zeros + ">/P -4>>");
  const size_t xref = body.size();
  body += "xref\n0 4\n0000000000 65535 f \n";
  for (size_t off : offsets) body += kit::Sprintf("%010d 00000 n \n", off);
  body +=
      "trailer\n<</Size 4/Root 1 0 R/Encrypt 3 0 "
      "R/ID[<00112233445566778899AABBCCDDEEFF><00112233445566778899AABBCCDDEEFF>]>>\n";
  body += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return body;
}

// Runs a fixture-making tool (qpdf, pdftoppm), which the tests need.
void MakeFixture(const std::vector<std::string>& argv) {
  kit::Result<ProcessResult> r = kit::testing::RunProcess(argv);
  ASSERT_TRUE(r.ok()) << argv[0] << " is needed: " << r.error().text();
  ASSERT_EQ(r->status, 0) << argv[0] << ": " << r->err;
}

// `path` encrypted by qpdf with `user` as the user password (empty: anyone
// may open it) and the further qpdf arguments `key`.
std::string Encrypted(const std::string& path, const std::string& out, const std::string& user,
                      const std::vector<std::string>& key) {
  // RC4 keys are weak; they are what the old files that reach us use.
  std::vector<std::string> argv = {"qpdf", "--allow-weak-crypto", "--encrypt", user, "owner"};
  argv.insert(argv.end(), key.begin(), key.end());
  argv.insert(argv.end(), {"--", path, out});
  MakeFixture(argv);
  return out;
}

// The first `size` bytes of the file at `path`, or its first half.
std::string CutFile(const std::string& path, const std::string& out, size_t size = 0) {
  std::string data;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(kit::ReadAll(fd, data)) << path;
  if (fd >= 0) ::close(fd);
  data.resize(size == 0 ? data.size() / 2 : size);
  EXPECT_FALSE(kit::testing::WriteFile(out, data)) << out;
  return out;
}

std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

std::string PngChunk(const std::string& type, const std::string& data) {
  std::string typed = type + data;
  uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
  return Be32(static_cast<uint32_t>(data.size())) + typed + Be32(static_cast<uint32_t>(crc));
}

// A PNG declaring a grey image of `width` x `height`, with no pixel data.
std::string PngHeaderOnly(uint32_t width, uint32_t height) {
  std::string ihdr = Be32(width) + Be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", std::string(40, '\0')) +
         PngChunk("IEND", "");
}

// A BMP whose info header declares 24-bit pixels of `width` x `height`,
// followed by no pixels.
std::string BmpHeaderOnly(int32_t width, int32_t height) {
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  return "BM" + le(54 + 64, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(static_cast<uint32_t>(width), 4) +
         le(static_cast<uint32_t>(height), 4) + le(1, 2) + le(24, 2) + le(0, 4) + le(0, 4) + le(2835, 4) + le(2835, 4) +
         le(0, 4) + le(0, 4) + std::string(64, '\0');
}

// A GIF whose logical screen is 16 x 16 but whose one image declares
// `width` x `height`, followed by a few bytes of pixel data.
std::string GifWithLargeImage(uint16_t width, uint16_t height) {
  auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  std::string gif = "GIF89a" + le16(16) + le16(16) + std::string("\x80\x00\x00", 3) + std::string(6, '\0');
  gif += "," + le16(0) + le16(0) + le16(width) + le16(height) + std::string(1, '\0');
  gif += std::string("\x02\x02\x4C\x01\x00", 5) + ";";
  return gif;
}

// A one-page PDF whose page tree declares `count` pages.
std::string PdfWithPageCount(const std::string& count) {
  std::string pdf = MinimalPdf({{{"Texto da página"}}});
  pdf.replace(pdf.find("/Count 1"), 8, "/Count " + count);
  // The objects after the page tree moved: a fresh cross-reference table,
  // so that the page count is the document's only fault.
  std::string body = pdf.substr(0, pdf.find("\nxref\n") + 1);
  std::string xref = "xref\n0 6\n0000000000 65535 f \n";
  for (int i = 1; i <= 5; ++i) xref += kit::Sprintf("%010d 00000 n \n", body.find(kit::Sprintf("\n%d 0 obj\n", i)) + 1);
  return body + xref + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(body.size()) + "\n%%EOF\n";
}

// A grey PNG of `width` x `height` white pixels, valid to its last byte and
// small however large the image: every row is flushed in full, which resets
// the compressor, so every row after the first compresses to the same bytes,
// repeated here rather than recomputed.
std::string WhitePng(uint32_t width, uint32_t height) {
  std::string row(width + 1, '\xFF');
  row[0] = '\0';  // no filter
  z_stream z{};
  EXPECT_EQ(::deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  auto compress = [&](const std::string& in, int flush) {
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[1 << 16];
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      ::deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_in > 0 || z.avail_out == 0);
    return out;
  };
  const std::string first = compress(row, Z_FULL_FLUSH);
  const std::string again = compress(row, Z_FULL_FLUSH);
  EXPECT_EQ(compress(row, Z_FULL_FLUSH), again) << "a row after a full flush compresses alike";
  const std::string end = compress("", Z_FINISH);
  ::deflateEnd(&z);
  const uLong row_sum =
      ::adler32(::adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(row.data()), static_cast<uInt>(row.size()));
  uLong sum = ::adler32(0, nullptr, 0);
  std::string idat = "\x78\xDA" + first;
  sum = ::adler32_combine(sum, row_sum, static_cast<z_off_t>(row.size()));
  for (uint32_t y = 1; y < height; ++y) {
    idat += again;
    sum = ::adler32_combine(sum, row_sum, static_cast<z_off_t>(row.size()));
  }
  idat += end;
  for (int i = 3; i >= 0; --i) idat += static_cast<char>(sum >> (8 * i));
  std::string png = PngHeaderOnly(width, height);
  const size_t idat_at = png.find("IDAT") - 4;
  return png.substr(0, idat_at) + PngChunk("IDAT", idat) + PngChunk("IEND", "");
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
      {"no page with text", MinimalPdf({{}, {}}), {}, "<<<PAGE 1>>>\n\n<<<PAGE 2>>>\n\n"},
      {"page count rewritten alike", PdfWithPageCount("1"), {}, "<<<PAGE 1>>>\nTexto da página\n"},
      {"no pages", MinimalPdf({}), {}, ""},
      {"a page tree that counts no pages", PdfWithPageCount("0"), {}, ""},
      {"damaged cross-reference", DamagedThreePages(), {}, kThreePagesText},
      {"further arguments ignored", MinimalPdf(kThreePages), {"mais", "coisas"}, kThreePagesText},
      {"owner password only", "", {}, kThreePagesText},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = Path("doc" + std::to_string(n++) + ".pdf");
    if (c.pdf.empty()) {
      Encrypted(Write("plain.pdf", MinimalPdf(kThreePages)), path, "", {"256"});
    } else {
      Write(path.substr(path.rfind('/') + 1), c.pdf);
    }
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
  // Damaged, locked and oversized inputs, made here.
  std::vector<std::string> locked = {Write("locked-by-hand.pdf", LockedByHand())};
  const std::vector<std::string> keys[] = {{"40"}, {"128", "--use-aes=n"}, {"128", "--use-aes=y"}, {"256"}};
  for (const std::vector<std::string>& key : keys) {
    locked.push_back(Encrypted(pdf, Path("locked-" + key[0] + key[key.size() > 1 ? 1 : 0] + ".pdf"), "user", key));
  }
  std::string page = Path("page");
  MakeFixture({"pdftoppm", "-r", "100", "-png", "-singlefile", pdf, page});
  MakeFixture({"pdftoppm", "-r", "100", "-jpeg", "-singlefile", pdf, page});
  std::string cut33 = CutFile(page + ".png", Path("cut33.png"), 33);
  std::string half_png = CutFile(page + ".png", Path("half.png"));
  std::string half_jpeg = CutFile(page + ".jpg", Path("half.jpg"));
  std::string huge_png = Write("huge.png", PngHeaderOnly(100000, 100000));
  std::string wide_png = Write("wide.png", PngHeaderOnly(32768, 8));
  std::string huge_pgm = Write("huge.pgm", "P5\n100000 100000\n255\n" + std::string(64, '\0'));
  // Sides within bounds, pixels beyond them: a 119-byte header that would
  // cost a gigabyte, a valid 1.7 MB PNG that would cost 4 GB and half a minute,
  // and one just past the bound; a BMP and a GIF, whose header leptonica
  // reads by decoding the whole file, the GIF's image larger than its screen.
  const std::string square_header = "P5\n32767 32767\n255\n";
  std::string square_pgm = Write("square.pgm", square_header + std::string(119 - square_header.size(), '\0'));
  std::string square_png = Write("square.png", WhitePng(32767, 32767));
  std::string over_png = Write("over.png", WhitePng(12000, 12000));  // 144 million pixels
  std::string large_bmp = Write("large.bmp", BmpHeaderOnly(15000, -15000));
  std::string large_gif = Write("large.gif", GifWithLargeImage(30000, 30000));
  // Documents that cannot be read: page counts poppler refuses (the page
  // tree holds one page), and an encrypted document cut inside its trailer,
  // before the entry that names its encryption.
  std::string count_negative = Write("count-negative.pdf", PdfWithPageCount("-1"));
  std::string count_max = Write("count-max.pdf", PdfWithPageCount("2147483647"));
  std::vector<std::string> cut_encrypted;
  for (const std::vector<std::string>& key : {std::vector<std::string>{"128", "--use-aes=n"}, {"256"}}) {
    std::string whole = Encrypted(pdf, Path("open-" + key[0] + ".pdf"), "", key);
    std::string data = kit::testing::ReadFile(whole);
    size_t id = data.rfind("/ID [<");
    ASSERT_NE(id, std::string::npos) << whole;
    ASSERT_NE(data.find("/Encrypt", id), std::string::npos) << whole;
    cut_encrypted.push_back(CutFile(whole, Path("cut-" + key[0] + ".pdf"), id + 12));
  }
  // A FIFO without a writer: opening it to read would wait for ever.
  std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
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
      {{"pdf", locked[0]}, "não foi possível abrir o PDF\n"},
      {{"pdf", locked[1]}, "não foi possível abrir o PDF\n"},
      {{"pdf", locked[2]}, "não foi possível abrir o PDF\n"},
      {{"pdf", locked[3]}, "não foi possível abrir o PDF\n"},
      {{"pdf", locked[4]}, "não foi possível abrir o PDF\n"},
      {{"ocr", cut33}, "não foi possível abrir a imagem\n"},
      {{"ocr", half_png}, "não foi possível abrir a imagem\n"},
      {{"ocr", half_jpeg}, "não foi possível abrir a imagem\n"},
      {{"ocr", huge_png}, "não foi possível abrir a imagem\n"},
      {{"ocr", wide_png}, "não foi possível abrir a imagem\n"},
      {{"ocr", huge_pgm}, "não foi possível abrir a imagem\n"},
      {{"ocr", square_pgm}, "não foi possível abrir a imagem\n"},
      {{"ocr", square_png}, "não foi possível abrir a imagem\n"},
      {{"ocr", over_png}, "não foi possível abrir a imagem\n"},
      {{"ocr", large_bmp}, "não foi possível abrir a imagem\n"},
      {{"ocr", large_gif}, "não foi possível abrir a imagem\n"},
      {{"pdf", count_negative}, "não foi possível abrir o PDF\n"},
      {{"pdf", count_max}, "não foi possível abrir o PDF\n"},
      {{"pdf", cut_encrypted[0]}, "não foi possível abrir o PDF\n"},
      {{"pdf", cut_encrypted[1]}, "não foi possível abrir o PDF\n"},
      {{"pdf", fifo}, "não foi possível abrir o PDF\n"},
      {{"ocr", fifo}, "não foi possível abrir a imagem\n"},
      {{"pdf", "/dev/zero"}, "não foi possível abrir o PDF\n"},
      {{"ocr", "/dev/zero"}, "não foi possível abrir a imagem\n"},
  };
  // Each failure is found from the file's first bytes, quickly: none may
  // wait for a writer or decode an oversized image.
  ProcessOptions options;
  options.timeout = std::chrono::seconds(20);
  for (const Case& c : cases) {
    ProcessResult r = Pagescan(c.args, options);
    std::string shown = c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back();
    EXPECT_FALSE(r.timed_out) << shown;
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
      kit::testing::RunProcess({"pdftoppm", "-r", "150", "-png", "-singlefile", pdf, prefix});
  ASSERT_TRUE(render.ok()) << "pdftoppm (poppler-utils) is needed: " << render.error().text();
  ASSERT_EQ(render->status, 0) << render->err;

  // One recogniser thread: tesseract's OpenMP threads spin for their turn
  // and slow down by tens of times on a machine busy with other work.
  ProcessOptions options;
  options.env = {"OMP_THREAD_LIMIT=1"};
  ProcessResult r = Pagescan({"ocr", prefix + ".png"}, options);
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
