// pagescan side by side with its peers on the same files, in one run:
//   mode "pdf" on a 200-page PDF  vs  pdftotext <file> -
//   mode "ocr" on a rendered page vs  tesseract <image> - -l por+eng
// Every program writes to /dev/null; times are wall-clock times of the
// whole process. The fixtures are written into a fresh temporary directory.
// At the end the medians of each over all runs, wall-clock and the child's
// processor time (steadier on a busy machine), are printed with the ratios
// pagescan / peer. Build with -DVELMO_BENCH=ON and run
// build/bench/pagescan/pagescan_bench.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kit/testing/process.h"
#include "kit/testing/temp_dir.h"
#include "pagescan/testing/minimal_pdf.h"

namespace {

using pagescan::testing::PdfPage;

std::string g_dir;
std::string g_pdf;                                         // 200 pages of text
std::string g_image;                                       // one page rendered at 150 dpi
std::map<std::string, std::vector<double>> g_seconds;      // wall-clock
std::map<std::string, std::vector<double>> g_cpu_seconds;  // the child's user + system

const char* const kWords[] = {"texto", "página", "documento", "relatório", "análise", "contrato", "cliente",
                              "valor", "prazo",  "entrega",   "the",       "report",  "invoice",  "total"};

std::vector<PdfPage> Pages(int count, int lines, int words_per_line) {
  std::vector<PdfPage> pages(count);
  unsigned n = 0;
  for (PdfPage& page : pages) {
    for (int l = 0; l < lines; ++l) {
      std::string line;
      for (int w = 0; w < words_per_line; ++w) {
        if (w) line += ' ';
        n = n * 1103515245u + 12345u;  // a fixed pseudo-random word order
        line += kWords[(n >> 16) % std::size(kWords)];
      }
      page.lines.push_back(line);
    }
  }
  return pages;
}

bool Setup() {
  static kit::testing::TempDir dir("pagescan-bench");
  g_dir = dir.path();
  g_pdf = g_dir + "/doc200.pdf";
  if (kit::testing::WriteFile(g_pdf, pagescan::testing::MinimalPdf(Pages(200, 45, 10)))) return false;
  std::string ocr_pdf = g_dir + "/page.pdf";
  pagescan::testing::PdfLayout layout{.width = 612, .height = 400, .font_size = 14, .margin = 54};
  if (kit::testing::WriteFile(ocr_pdf, pagescan::testing::MinimalPdf(Pages(1, 15, 8), layout))) return false;
  auto r = kit::testing::RunProcess({"pdftoppm", "-r", "150", "-png", "-singlefile", ocr_pdf, g_dir + "/page"});
  if (!r.ok() || r->status != 0) return false;
  g_image = g_dir + "/page.png";
  return true;
}

void RunTool(benchmark::State& state, const std::string& name, const std::vector<std::string>& argv) {
  kit::testing::ProcessOptions options;
  options.stdout_path = "/dev/null";
  options.timeout = std::chrono::minutes(5);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = kit::testing::RunProcess(argv, options);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!r.ok() || r->status != 0) {
      state.SkipWithError((name + " failed: " + (r.ok() ? r->err : r.error().text())).c_str());
      return;
    }
    g_seconds[name].push_back(took.count());
    g_cpu_seconds[name].push_back(r->cpu_seconds);
  }
}

void BM_PagescanPdf(benchmark::State& s) { RunTool(s, "pagescan pdf", {PAGESCAN_BIN, "pdf", g_pdf}); }
void BM_PdftotextPdf(benchmark::State& s) { RunTool(s, "pdftotext", {"pdftotext", g_pdf, "-"}); }
void BM_PagescanOcr(benchmark::State& s) { RunTool(s, "pagescan ocr", {PAGESCAN_BIN, "ocr", g_image}); }
void BM_TesseractOcr(benchmark::State& s) { RunTool(s, "tesseract", {"tesseract", g_image, "-", "-l", "por+eng"}); }

// Repetitions run in a random interleaved order (see main), so a change in
// the machine's load falls on both sides of a comparison alike.
BENCHMARK(BM_PagescanPdf)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(6);
BENCHMARK(BM_PdftotextPdf)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(6);
BENCHMARK(BM_PagescanOcr)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_TesseractOcr)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Compare(const std::string& ours, const std::string& peer) {
  double a = Median(g_seconds[ours]);
  double b = Median(g_seconds[peer]);
  double ca = Median(g_cpu_seconds[ours]);
  double cb = Median(g_cpu_seconds[peer]);
  std::printf("%-13s wall %8.1f ms  cpu %8.1f ms | %-9s wall %8.1f ms  cpu %8.1f ms | ratio wall %.3f  cpu %.3f\n",
              ours.c_str(), a * 1e3, ca * 1e3, peer.c_str(), b * 1e3, cb * 1e3, b > 0 ? a / b : 0.0,
              cb > 0 ? ca / cb : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {interleave, aggregates});  // flags given later win
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (!Setup()) {
    std::fprintf(stderr, "cannot write the fixtures (pdftoppm from poppler-utils is needed)\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("medians of all runs; goal: ratio at most 1.1\n");
  Compare("pagescan pdf", "pdftotext");
  Compare("pagescan ocr", "tesseract");
  return 0;
}
