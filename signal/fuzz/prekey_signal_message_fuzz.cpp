// Parses PreKeySignalMessages (and the SignalMessage inside them).
#include <cstddef>
#include <cstdint>
#include <string>

#include "signal/fuzz/fuzz_common.h"
#include "signal/protocol/signal_message.h"

// The input is parsed, written out and parsed again, and both parses must agree on the prekey ID
// and the registration ID; other fields are not compared.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace signal_protocol;
  const auto& ser = fuzz::Serializer();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = protocol::NewPreKeySignalMessageFromBytes(in, ser->PreKeySignalMessage, ser->SignalMessage);
  // Input that does not parse is a normal outcome; only a parsed message has to pass the round
  // trip.
  if (!m.ok()) return 0;
  auto again = protocol::NewPreKeySignalMessageFromBytes(m->Serialize(), ser->PreKeySignalMessage, ser->SignalMessage);
  fuzz::Require(again.ok(), "re-parse of a parsed PreKeySignalMessage");
  fuzz::Require(again->PreKeyID() == m->PreKeyID() && again->RegistrationID() == m->RegistrationID(),
                "PreKeySignalMessage fields");
  return 0;
}
