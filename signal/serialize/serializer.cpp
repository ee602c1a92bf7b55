/*
 * Puts the serializer set together: a blank set is filled slot by slot while still mutable, then
 * returned through a pointer to const, so holders can share it but not reassign a slot.
 */
#include "signal/serialize/serializer.h"

#include "signal/serialize/json_serializer.h"
#include "signal/serialize/protobuf_serializer.h"
#include "signal/serialize/schemas.h"

namespace signal_protocol::serialize {

std::shared_ptr<Serializer> NewSerializer() { return std::make_shared<Serializer>(); }

std::shared_ptr<const Serializer> NewProtoBufSerializer() {
  RegisterSchemas();
  // Slots start as null pointers, so a field added to Serializer stays null here until it gets a
  // line of its own below.
  auto s = NewSerializer();
  s->SenderKeyRecord = std::make_shared<JSONSenderKeySessionSerializer>();
  s->SenderKeyState = std::make_shared<JSONSenderKeyStateSerializer>();
  s->SignalMessage = std::make_shared<ProtoBufSignalMessageSerializer>();
  s->PreKeySignalMessage = std::make_shared<ProtoBufPreKeySignalMessageSerializer>();
  s->SenderKeyMessage = std::make_shared<ProtoBufSenderKeyMessageSerializer>();
  s->SenderKeyDistributionMessage = std::make_shared<ProtoBufSenderKeyDistributionMessageSerializer>();
  s->SignedPreKeyRecord = std::make_shared<JSONSignedPreKeyRecordSerializer>();
  s->PreKeyRecord = std::make_shared<JSONPreKeyRecordSerializer>();
  s->State = std::make_shared<JSONStateSerializer>();
  s->Session = std::make_shared<JSONSessionSerializer>();
  return s;
}

}  // namespace signal_protocol::serialize
