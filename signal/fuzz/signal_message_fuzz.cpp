// Parses SignalMessages; whatever parses must serialize and parse again to
// the same fields, and its MAC check must not crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "signal/fuzz/fuzz_common.h"
#include "signal/protocol/signal_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace signal_protocol;
  const auto& ser = fuzz::Serializer();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = protocol::NewSignalMessageFromBytes(in, ser->SignalMessage);
  if (!m.ok()) return 0;
  auto again = protocol::NewSignalMessageFromBytes(m->Serialize(), ser->SignalMessage);
  fuzz::Require(again.ok(), "re-parse of a parsed SignalMessage");
  fuzz::Require(again->Counter() == m->Counter() && again->Body() == m->Body(), "SignalMessage fields");
  identity::Key id = identity::NewKey(m->SenderRatchetKey());
  (void)m->VerifyMac(m->MessageVersion(), id, id, "key");
  return 0;
}
