// Parses SenderKeyDistributionMessages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "signal/fuzz/fuzz_common.h"
#include "signal/protocol/sender_key_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace signal_protocol;
  const auto& ser = fuzz::Serializer();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = protocol::NewSenderKeyDistributionMessageFromBytes(in, ser->SenderKeyDistributionMessage);
  // Input that does not parse ends the run normally, so only a parsed message is held to the round
  // trip.
  if (!m.ok()) return 0;
  auto again = protocol::NewSenderKeyDistributionMessageFromBytes(m->Serialize(), ser->SenderKeyDistributionMessage);
  // Require aborts when the second parse failed, so the comparison below can dereference its
  // result.
  fuzz::Require(again.ok(), "re-parse of a parsed SenderKeyDistributionMessage");
  fuzz::Require(again->ChainKey() == m->ChainKey() && again->ID() == m->ID(), "distribution message fields");
  return 0;
}
