// Reads stored session records. A record that reads must write a form that
// reads back and writes the very same bytes; what the one-pass reader takes
// must read alike through the document tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "signal/fuzz/fuzz_common.h"
#include "signal/serialize/json_serializer.h"
#include "signal/state/record/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace signal_protocol;
  const auto& ser = fuzz::Serializer();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto pass = serialize::ReadSessionInOnePass(in)) {
    auto tree = serialize::ReadSessionFromTree(in);
    fuzz::Require(tree.ok(), "what the one pass reads, the tree reads");
    const serialize::JSONSessionSerializer json;
    fuzz::Require(json.Serialize(*pass) == json.Serialize(*tree), "the one pass reads what the tree reads");
  }
  auto rec = state::record::NewSessionFromBytes(in, ser->Session, ser->State);
  if (!rec.ok()) return 0;
  std::string once = (*rec)->Serialize();
  auto back = state::record::NewSessionFromBytes(once, ser->Session, ser->State);
  fuzz::Require(back.ok(), "a written session record reads back");
  fuzz::Require((*back)->Serialize() == once, "a session record writes the same bytes twice");
  return 0;
}
