// Cost of the checked encode and decode of schema messages, against
// protobuf's unchecked calls on the same message as the floor.
#include <benchmark/benchmark.h>

#include <string>

#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace {

// A quoted reply with a message secret: a typical sent message.
WAWebProtobufsE2E::Message Reply() {
  WAWebProtobufsE2E::Message m;
  auto* ext = m.mutable_extendedtextmessage();
  ext->set_text("sounds good, see you at eight");
  auto* ci = ext->mutable_contextinfo();
  ci->set_stanzaid("3EB0C0FFEE0123456789");
  ci->set_participant("15551234567@s.whatsapp.net");
  ci->set_remotejid("15557654321@s.whatsapp.net");
  ci->mutable_quotedmessage()->set_conversation("dinner tonight?");
  // The secret is a fixed 32 bytes, so every message built here has the same content and encodes
  // to the same size.
  m.mutable_messagecontextinfo()->set_messagesecret(std::string(32, '\x42'));
  return m;
}

// A history blob of 50 conversations with 20 messages each: the large,
// required-field-heavy decode.
WAWebProtobufsHistorySync::HistorySync Blob() {
  WAWebProtobufsHistorySync::HistorySync h;
  h.set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
  // 50 conversations of 20 messages give 1000 full copies of Reply(), each with its nested quoted
  // message.
  for (int c = 0; c < 50; ++c) {
    auto* conv = h.add_conversations();
    // The literal does not fit in 32 bits, so the sum is done in 64 bits; ids run from 15550000000
    // to 15550000049.
    conv->set_id(std::to_string(15550000000 + c) + "@s.whatsapp.net");
    for (int i = 0; i < 20; ++i) {
      auto* wmi = conv->add_messages()->mutable_message();
      wmi->mutable_key()->set_remotejid(conv->id());
      // ID0 to ID19 repeat in each conversation; only together with the remote JID is a key
      // unique.
      wmi->mutable_key()->set_id("ID" + std::to_string(i));
      wmi->set_messagetimestamp(1700000000 + i);
      *wmi->mutable_message() = Reply();
    }
  }
  return h;
}

void BM_EncodeChecked(benchmark::State& state) {
  // Built once outside the loop, so only the encoding is timed.
  auto m = Reply();
  for (auto _ : state) benchmark::DoNotOptimize(chatlane::proto::Marshal(m));
}
void BM_EncodeUncheckedFloor(benchmark::State& state) {
  auto m = Reply();
  for (auto _ : state) benchmark::DoNotOptimize(m.SerializeAsString());
}
void BM_DecodeBlobChecked(benchmark::State& state) {
  std::string wire = Blob().SerializeAsString();
  for (auto _ : state) {
    // A new message each pass keeps the parse from reusing memory of the previous one; its
    // construction and destruction count in the time, as they do in the floor.
    WAWebProtobufsHistorySync::HistorySync h;
    benchmark::DoNotOptimize(chatlane::proto::Unmarshal(wire, &h));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire.size()));
}
void BM_DecodeBlobUncheckedFloor(benchmark::State& state) {
  std::string wire = Blob().SerializeAsString();
  for (auto _ : state) {
    WAWebProtobufsHistorySync::HistorySync h;
    // ParsePartialFromString skips the required-field check that ParseFromString makes, leaving
    // the bare parsing cost.
    benchmark::DoNotOptimize(h.ParsePartialFromString(wire));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire.size()));
}

BENCHMARK(BM_EncodeChecked);
BENCHMARK(BM_EncodeUncheckedFloor);
BENCHMARK(BM_DecodeBlobChecked);
BENCHMARK(BM_DecodeBlobUncheckedFloor);

}  // namespace

BENCHMARK_MAIN();
