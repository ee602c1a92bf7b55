// Node encoding and decoding against protobuf encoding and parsing of
// messages of the same byte size, in the same run.
//
// The corpus holds four representative stanzas. For each, a waE2E.Message
// of about the same encoded size is built from the fields a real message
// carries (text, context info with quoted IDs and mentioned JIDs, message
// secret), so the figures compare bytes per second on like-sized inputs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/binary/corpus.h"
#include "chatlane/binary/decoder.h"
#include "chatlane/binary/encoder.h"
#include "chatlane/binary/node.h"

namespace {

using bench_binary::Corpus;
using bench_binary::Sample;

void NodeDecode(benchmark::State& state) {
  const Sample& s = Corpus()[state.range(0)];
  for (auto _ : state) {
    auto n = chatlane::binary::Unmarshal(s.wire);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.wire.size()));
  state.SetLabel(std::string(s.name) + " " + std::to_string(s.wire.size()) + "B");
}

void NodeEncode(benchmark::State& state) {
  const Sample& s = Corpus()[state.range(0)];
  for (auto _ : state) {
    auto out = chatlane::binary::Marshal(s.node);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.wire.size()));
  state.SetLabel(std::string(s.name) + " " + std::to_string(s.wire.size()) + "B");
}

void ProtoParse(benchmark::State& state) {
  const Sample& s = Corpus()[state.range(0)];
  for (auto _ : state) {
    WAWebProtobufsE2E::Message m;
    bool ok = m.ParsePartialFromString(s.proto);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.proto.size()));
  state.SetLabel(std::string("waE2E.Message ") + std::to_string(s.proto.size()) + "B");
}

void ProtoEncode(benchmark::State& state) {
  const Sample& s = Corpus()[state.range(0)];
  WAWebProtobufsE2E::Message m;
  m.ParsePartialFromString(s.proto);
  for (auto _ : state) {
    std::string out = m.SerializePartialAsString();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.proto.size()));
  state.SetLabel(std::string("waE2E.Message ") + std::to_string(s.proto.size()) + "B");
}

BENCHMARK(NodeDecode)->DenseRange(0, 3);
BENCHMARK(ProtoParse)->DenseRange(0, 3);
BENCHMARK(NodeEncode)->DenseRange(0, 3);
BENCHMARK(ProtoEncode)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
