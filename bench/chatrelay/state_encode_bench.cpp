// The text of "state.json" for a full inbox (200 items), one write per
// iteration after one change: an item claimed, or a new item taken in (the
// oldest dropped). EncodeState encodes every item each time; StateEncoder
// encodes the changed one and uses the others' records again, comparing
// every item with its record, or (as the gateway's writer calls it) told
// which items changed in place, comparing those only. Same run, same
// states. And one item's record, as the intake makes it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "chatrelay/state.h"

namespace {

using chatrelay::InboxItem;

const kit::Time kStart = kit::Time::Unix(1700000000);

InboxItem Message(int64_t i) {
  InboxItem item;
  item.ID = "3EB0" + std::to_string(1000000000000 + i);
  item.ChatID = "120363025246125486@g.us";
  item.ChatName = "Equipe de suporte";
  item.SenderID = "5511987654321@s.whatsapp.net";
  item.SenderName = "Ana Souza";
  item.Text = "Bom dia! Podem verificar o pedido " + std::to_string(40000 + i) + " e me avisar quando sair?";
  item.IsGroup = true;
  item.CreatedAt = kStart.Add(kit::kSecond * i);
  return item;
}

enum class Change { kClaim, kNewItem };

enum class Writer { kEncodeState, kEncoder, kEncoderTold };

template <Writer kWriter>
void BM_Write(benchmark::State& state) {
  const Change change = static_cast<Change>(state.range(0));
  const std::vector<std::string> allowed = {"120363025246125486@g.us"};
  std::vector<InboxItem> inbox;
  int64_t next = 0;
  for (; next < static_cast<int64_t>(chatrelay::kInboxLimit); ++next) inbox.push_back(Message(next));
  chatrelay::StateEncoder encoder;
  size_t bytes = 0;
  std::vector<std::string> changed;
  for (auto _ : state) {
    changed.clear();
    if (change == Change::kClaim) {
      InboxItem& item = inbox[static_cast<size_t>(next++) % inbox.size()];
      item.ClaimedUntil = kStart.Add(kit::kSecond * next);
      changed.push_back(item.ID);
    } else {
      inbox.erase(inbox.begin());
      inbox.push_back(Message(next++));
    }
    std::string text;
    if (kWriter == Writer::kEncodeState) {
      text = chatrelay::EncodeState(allowed, inbox);
    } else if (kWriter == Writer::kEncoder) {
      text = encoder.Encode(allowed, inbox);
    } else {
      encoder.Stage(inbox, &changed);
      text = encoder.Finish(allowed);
    }
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// One item's record for the file, as the intake makes it: written field by
// field, against its JSON value's indented text with the file's indentation
// added (the way it was made before; the same bytes).
template <bool kDirect>
void BM_ItemRecord(benchmark::State& state) {
  const InboxItem item = Message(42);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string record;
    if (kDirect) {
      record = chatrelay::InboxItemFileRecord(item);
    } else {
      const std::string text = chatrelay::EncodeJSON(chatrelay::InboxItemJSON(item), 2);
      record = "    ";
      for (char c : text) {
        record += c;
        if (c == '\n') record += "    ";
      }
    }
    bytes += record.size();
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_ItemRecord<false>)->Name("item_record_json_value");
BENCHMARK(BM_ItemRecord<true>)->Name("item_record_direct");
BENCHMARK(BM_Write<Writer::kEncodeState>)->Name("encode_state")->ArgName("new_item")->Arg(0)->Arg(1);
BENCHMARK(BM_Write<Writer::kEncoder>)->Name("state_encoder")->ArgName("new_item")->Arg(0)->Arg(1);
BENCHMARK(BM_Write<Writer::kEncoderTold>)->Name("state_encoder_told")->ArgName("new_item")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
