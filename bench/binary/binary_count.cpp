// Runs node decoding and encoding, and protobuf parsing and serialising, of
// the benchmark corpus a fixed number of times, for instruction counts that
// a loaded machine cannot skew:
//
//   valgrind --tool=callgrind --toggle-collect="*DecodeLoop*"
//       --toggle-collect="*ParseLoop*" --toggle-collect="*EncodeLoop*"
//       --toggle-collect="*SerializeLoop*" bench_binary_count ITERATIONS SAMPLE
//
// with SAMPLE the corpus index (0-3), then divide each loop's inclusive
// count by iterations × bytes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/binary/corpus.h"
#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"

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

[[gnu::noinline]] size_t EncodeLoop(const chatlane::binary::Node& node, int iterations) {
  size_t sum = 0;
  for (int i = 0; i < iterations; i++) {
    auto out = chatlane::binary::Marshal(node);
    sum += out.ok() ? out.value().size() : 0;
  }
  return sum;
}

[[gnu::noinline]] size_t SerializeLoop(const WAWebProtobufsE2E::Message& m, int iterations) {
  size_t sum = 0;
  for (int i = 0; i < iterations; i++) sum += m.SerializePartialAsString().size();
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
  WAWebProtobufsE2E::Message parsed;
  const bench_binary::Sample& s = bench_binary::Corpus().at(only);
  {
    std::printf("%s node %zu B, proto %zu B\n", s.name, s.wire.size(), s.proto.size());
    sum += DecodeLoop(s.wire, iterations);
    sum += ParseLoop(s.proto, iterations);
    parsed.ParsePartialFromString(s.proto);
    sum += EncodeLoop(s.node, 1) + SerializeLoop(parsed, 1);
    sum += EncodeLoop(s.node, iterations);
    sum += SerializeLoop(parsed, iterations);
  }
  return sum == 0 ? 1 : 0;
}
