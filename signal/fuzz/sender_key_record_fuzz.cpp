// Reads stored sender-key records. A record that reads must write a form
// that reads back and writes the very same bytes; what the one-pass reader
// takes must read alike through the document tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "signal/fuzz/fuzz_common.h"
#include "signal/groups/state/record/sender_key.h"
#include "signal/serialize/json_serializer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace signal_protocol;
  const auto& ser = fuzz::Serializer();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto pass = serialize::ReadSenderKeyInOnePass(in)) {
    auto tree = serialize::ReadSenderKeyFromTree(in);
    fuzz::Require(tree.ok(), "what the one pass reads, the tree reads");
    const serialize::JSONSenderKeySessionSerializer json;
    fuzz::Require(json.Serialize(*pass) == json.Serialize(*tree), "the one pass reads what the tree reads");
  }
  auto rec = groups::state::record::NewSenderKeyFromBytes(in, ser->SenderKeyRecord, ser->SenderKeyState);
  if (!rec.ok()) return 0;
  std::string once = (*rec)->Serialize();
  auto back = groups::state::record::NewSenderKeyFromBytes(once, ser->SenderKeyRecord, ser->SenderKeyState);
  fuzz::Require(back.ok(), "a written sender-key record reads back");
  fuzz::Require((*back)->Serialize() == once, "a sender-key record writes the same bytes twice");
  return 0;
}
