// Runs node decoding and protobuf parsing of the benchmark corpus a fixed
// number of times, for instruction counts that a loaded machine cannot skew:
//
//   valgrind --tool=callgrind --toggle-collect="*DecodeLoop*"
//       --toggle-collect="*ParseLoop*" bench_binary_count ITERATIONS SAMPLE
//
// with SAMPLE the corpus index (0-3), then divide each loop's inclusive
// count by iterations × bytes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/binary/corpus.h"
#include "chatlane/binary/decoder.h"

namespace {

[[gnu::noinline]] size_t DecodeLoop(const std::string& wire, int iterations) {
  size_t sum = 0;
  for (int i = 0; i < iterations; i++) {
    auto n = chatlane::binary::Unmarshal(wire);
    sum += n.ok() ? n.value().Tag.size() : 0;
  }
  return sum;
}

[[gnu::noinline]] size_t ParseLoop(const std::string& proto, int iterations) {
  size_t sum = 0;
  for (int i = 0; i < iterations; i++) {
    WAWebProtobufsE2E::Message m;
    sum += m.ParsePartialFromString(proto) ? 1 : 0;
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 100;
  size_t only = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 0;
  size_t sum = 0;
  for (const bench_binary::Sample& s : bench_binary::Corpus()) {
    // One warm-up round outside the counted loops.
    sum += DecodeLoop(s.wire, 1) + ParseLoop(s.proto, 1);
  }
  const bench_binary::Sample& s = bench_binary::Corpus().at(only);
  {
    std::printf("%s node %zu B, proto %zu B\n", s.name, s.wire.size(), s.proto.size());
    sum += DecodeLoop(s.wire, iterations);
    sum += ParseLoop(s.proto, iterations);
  }
  return sum == 0 ? 1 : 0;
}
