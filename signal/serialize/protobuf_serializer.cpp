#include "signal/serialize/protobuf_serializer.h"

#include <bit>
#include <cassert>
#include <climits>
#include <cstring>

#include "kit/format.h"
#include "serialize/WhisperTextProtocol.pb.h"
#include "signal/logger/logger.h"
#include "signal/util/bytehelper/bytehelper.h"

namespace signal_protocol::serialize {

namespace {

using protocol::VersionByte;
using protocol::VersionOf;

// Encodes `body` behind the version byte and in front of `tail`, with
// room for `room` more bytes after the tail.
// Into `out`, which it replaces.
template <class M>
void FrameInto(std::string& out, int version, const M& body, std::string_view tail, std::string_view what,
               size_t room = 0) {
  out.clear();
  out.reserve(1 + body.ByteSizeLong() + tail.size() + room);
  out.push_back(VersionByte(version));
  // Encoded in place behind the version byte (the size is cached by now).
  if (!body.AppendToString(&out)) {
    SIGNAL_LOG_ERROR(what, "protobuf encoding failed");
  }
  out += tail;
}
template <class M>
std::string Frame(int version, const M& body, std::string_view tail, std::string_view what, size_t room = 0) {
  std::string out;
  FrameInto(out, version, body, tail, what, room);
  return out;
}

template <class M>
kit::Error Parse(M& body, std::string_view bytes, std::string_view what) {
  if (!body.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    kit::Error err = kit::NewError("proto: cannot parse invalid wire-format data");
    SIGNAL_LOG_ERROR(what, err);
    return err;
  }
  return kit::Error();
}

std::optional<std::string> Bytes(bool has, const std::string& v) {
  if (!has) return std::nullopt;
  return v;
}

// Splits a message with a fixed-size tail: version byte, body, tail.
kit::Result<std::array<std::string, 3>> SplitTail(std::string_view bytes, int tail) {
  auto parts = bytehelper::SplitThree(bytes, 1, static_cast<int>(bytes.size()) - 1 - tail, tail);
  if (!parts.ok()) SIGNAL_LOG_ERROR("Error split signal message: ", parts.error());
  return parts;
}

}  // namespace

std::string ProtoBufSignalMessageSerializer::Serialize(const protocol::SignalMessageStructure& s) const {
  std::string out;
  SerializeTo(s, out);
  return out;
}

namespace {

// A SignalMessage's fields as the generated message encodes them: in
// field-number order, the counters always, a byte field when present
// (empty too). Field numbers 1 to 4: each tag is one byte, the field number
// shifted past the three bits of its wire type (0 a varint, 2 a length and
// then the bytes).
constexpr uint8_t kRatchetKeyTag = (1 << 3) | 2;
constexpr uint8_t kCounterTag = (2 << 3) | 0;
constexpr uint8_t kPreviousCounterTag = (3 << 3) | 0;
constexpr uint8_t kCipherTextTag = (4 << 3) | 2;
constexpr size_t kTagSize = 1;

// The wire format's varint of `v`: seven bits a byte, the lowest first, the
// top bit set on every byte but the last. Its size, then the bytes.
size_t VarintSize(uint32_t v) { return static_cast<size_t>((std::bit_width(v | 1u) + 6) / 7); }
uint8_t* PutVarint(uint32_t v, uint8_t* p) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

size_t BytesFieldSize(const std::optional<std::string>& v) {
  return v ? kTagSize + VarintSize(static_cast<uint32_t>(v->size())) + v->size() : 0;
}

uint8_t* PutBytesField(uint8_t tag, const std::optional<std::string>& v, uint8_t* p) {
  if (!v) return p;
  *p++ = tag;
  p = PutVarint(static_cast<uint32_t>(v->size()), p);
  if (!v->empty()) std::memcpy(p, v->data(), v->size());
  return p + v->size();
}

// Through the generated message: what the library itself refuses to encode
// (a body of 2 GiB or more) is refused the same way, with its log line.
[[gnu::cold, gnu::noinline]] void SerializeThroughMessage(const protocol::SignalMessageStructure& s, std::string& out) {
  textsecure::SignalMessage m;
  if (s.RatchetKey) m.set_ratchetkey(*s.RatchetKey);
  m.set_counter(s.Counter);
  m.set_previouscounter(s.PreviousCounter);
  if (s.CipherText) m.set_ciphertext(*s.CipherText);
  FrameInto(out, s.Version, m, s.Mac, "Error serializing signal message: ", s.Mac.empty() ? protocol::kMacLength : 0);
}

// Whether `out` is the buffer of one of the message's byte fields.
[[maybe_unused]] bool AliasesField(const protocol::SignalMessageStructure& s, const std::string& out) {
  const auto holds = [&](const std::optional<std::string>& field) { return field && &*field == &out; };
  return holds(s.RatchetKey) || holds(s.CipherText) || &s.Mac == &out;
}

}  // namespace

void ProtoBufSignalMessageSerializer::SerializeTo(const protocol::SignalMessageStructure& s, std::string& out) const {
  // Every message is encoded (and every received one encoded again for its
  // MAC): its four fields are written straight into `out`, tag, varint and
  // bytes laid out as above, the same bytes the generated message gives
  // (SignalMessageEncodingIsTheGeneratedMessages), without filling a
  // message object first. A few lines of code: the library's wire-format
  // writers, inlined, made this the largest step of the message's path.
  const size_t body = BytesFieldSize(s.RatchetKey) + kTagSize + VarintSize(s.Counter) + kTagSize +
                      VarintSize(s.PreviousCounter) + BytesFieldSize(s.CipherText);
  if (body > static_cast<size_t>(INT_MAX)) [[unlikely]] {
    return SerializeThroughMessage(s, out);
  }
  // `out` is emptied before the fields are read: it must not be one of them.
  assert(!AliasesField(s, out));
  // One buffer made to the encoding's size, with room for the MAC a message
  // encoded without it gets appended next; every byte then written over.
  const size_t size = 1 + body + s.Mac.size();
  out.clear();
  out.reserve(size + (s.Mac.empty() ? protocol::kMacLength : 0));
  out.resize(size);
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
  *p++ = static_cast<uint8_t>(protocol::VersionByte(s.Version));
  p = PutBytesField(kRatchetKeyTag, s.RatchetKey, p);
  *p++ = kCounterTag;
  p = PutVarint(s.Counter, p);
  *p++ = kPreviousCounterTag;
  p = PutVarint(s.PreviousCounter, p);
  p = PutBytesField(kCipherTextTag, s.CipherText, p);
  if (!s.Mac.empty()) std::memcpy(p, s.Mac.data(), s.Mac.size());
}

kit::Result<protocol::SignalMessageStructure> ProtoBufSignalMessageSerializer::Deserialize(
    std::string_view bytes) const {
  auto parts = TRY(SplitTail(bytes, protocol::kMacLength));
  textsecure::SignalMessage m;
  TRY(Parse(m, parts[1], "Error deserializing signal message: "));
  protocol::SignalMessageStructure s;
  s.Version = VersionOf(parts[0][0]);
  s.RatchetKey = Bytes(m.has_ratchetkey(), m.ratchetkey());
  s.Counter = m.counter();
  s.PreviousCounter = m.previouscounter();
  s.CipherText = Bytes(m.has_ciphertext(), m.ciphertext());
  s.Mac = std::move(parts[2]);
  return s;
}

std::string ProtoBufPreKeySignalMessageSerializer::Serialize(const protocol::PreKeySignalMessageStructure& s) const {
  textsecure::PreKeySignalMessage m;
  m.set_registrationid(s.RegistrationID);
  if (!s.PreKeyID.IsEmpty) m.set_prekeyid(s.PreKeyID.Value);
  m.set_signedprekeyid(s.SignedPreKeyID);
  if (s.BaseKey) m.set_basekey(*s.BaseKey);
  if (s.IdentityKey) m.set_identitykey(*s.IdentityKey);
  if (s.Message) m.set_message(*s.Message);
  return Frame(s.Version, m, "", "Error serializing prekey signal message: ");
}

kit::Result<protocol::PreKeySignalMessageStructure> ProtoBufPreKeySignalMessageSerializer::Deserialize(
    std::string_view bytes) const {
  if (bytes.size() < 2) return kit::NewError("serialized prekey message is too short");
  textsecure::PreKeySignalMessage m;
  TRY(Parse(m, bytes.substr(1), "Error deserializing prekey signal message: "));
  protocol::PreKeySignalMessageStructure s;
  s.Version = VersionOf(bytes[0]);
  s.RegistrationID = m.registrationid();
  s.PreKeyID = m.prekeyid() == 0 ? optional::NewEmptyUint32() : optional::NewOptionalUint32(m.prekeyid());
  s.SignedPreKeyID = m.signedprekeyid();
  s.BaseKey = Bytes(m.has_basekey(), m.basekey());
  s.IdentityKey = Bytes(m.has_identitykey(), m.identitykey());
  s.Message = Bytes(m.has_message(), m.message());
  return s;
}

std::string ProtoBufSenderKeyMessageSerializer::Serialize(const protocol::SenderKeyMessageStructure& s) const {
  textsecure::SenderKeyMessage m;
  m.set_id(s.ID);
  m.set_iteration(s.Iteration);
  if (s.CipherText) m.set_ciphertext(*s.CipherText);
  return Frame(static_cast<int>(s.Version), m, s.Signature, "Error serializing signal message: ");
}

kit::Result<protocol::SenderKeyMessageStructure> ProtoBufSenderKeyMessageSerializer::Deserialize(
    std::string_view bytes) const {
  auto parts = TRY(SplitTail(bytes, protocol::kSignatureLength));
  textsecure::SenderKeyMessage m;
  TRY(Parse(m, parts[1], "Error deserializing senderkey message: "));
  protocol::SenderKeyMessageStructure s;
  s.Version = static_cast<uint32_t>(VersionOf(parts[0][0]));
  s.ID = m.id();
  s.Iteration = m.iteration();
  s.CipherText = Bytes(m.has_ciphertext(), m.ciphertext());
  s.Signature = std::move(parts[2]);
  return s;
}

std::string ProtoBufSenderKeyDistributionMessageSerializer::Serialize(
    const protocol::SenderKeyDistributionMessageStructure& s) const {
  textsecure::SenderKeyDistributionMessage m;
  m.set_id(s.ID);
  m.set_iteration(s.Iteration);
  if (s.ChainKey) m.set_chainkey(*s.ChainKey);
  if (s.SigningKey) m.set_signingkey(*s.SigningKey);
  // Written as version 3 whatever the structure says.
  return Frame(protocol::kCurrentVersion, m, "", "Error serializing senderkey distribution message: ");
}

kit::Result<protocol::SenderKeyDistributionMessageStructure>
ProtoBufSenderKeyDistributionMessageSerializer::Deserialize(std::string_view bytes) const {
  if (bytes.size() < 2) return kit::NewError("serialized sender key distribution message is too short");
  textsecure::SenderKeyDistributionMessage m;
  TRY(Parse(m, bytes.substr(1), "Error deserializing senderkey distribution message: "));
  protocol::SenderKeyDistributionMessageStructure s;
  s.Version = static_cast<uint32_t>(VersionOf(bytes[0]));
  s.ID = m.id();
  s.Iteration = m.iteration();
  s.ChainKey = Bytes(m.has_chainkey(), m.chainkey());
  s.SigningKey = Bytes(m.has_signingkey(), m.signingkey());
  return s;
}

}  // namespace signal_protocol::serialize
