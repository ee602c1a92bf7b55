#include "signal/protocol/signal_message.h"

#include <openssl/crypto.h>

#include <cstring>

#include "kit/format.h"
#include "signal/errors.h"
#include "signal/kdf/kdf.h"

namespace signal_protocol::protocol {

namespace {

kit::Error CheckVersion(int version, std::string_view kind) {
  if (version <= 1) return kit::Errorf("%w %d (%s)", ErrOldMessageVersion, version, kind);
  if (version > kCurrentVersion) return kit::Errorf("%w %d (%s)", ErrUnknownMessageVersion, version, kind);
  return kit::Error();
}

// The serialised form of an identity key (type byte, then the key; empty
// without a key), kept on the stack.
class KeyForm {
 public:
  explicit KeyForm(const identity::Key& key) {
    if (const ecc::ECPublicKeyPtr& pub = key.PublicKey()) {
      const ecc::KeyBytes raw = pub->PublicKey();
      bytes_[0] = static_cast<char>(pub->Type());
      std::memcpy(bytes_ + 1, raw.data(), raw.size());
      size_ = 1 + raw.size();
    }
  }
  std::string_view View() const { return std::string_view(bytes_, size_); }

 private:
  char bytes_[1 + sizeof(ecc::KeyBytes)];
  size_t size_ = 0;
};

// The whole HMAC; a message carries its first kMacLength bytes.
static_assert(kMacLength > 0 && static_cast<size_t>(kMacLength) <= sizeof(ecc::KeyBytes));
ecc::KeyBytes FullMac(int version, const identity::Key& sender, const identity::Key& receiver, std::string_view mac_key,
                      std::string_view data) {
  return version >= 3 ? kdf::HmacSha256(mac_key, {KeyForm(sender).View(), KeyForm(receiver).View(), data})
                      : kdf::HmacSha256(mac_key, {data});
}

// The largest encoding whose buffer VerifyMac keeps for the thread's next.
constexpr size_t kKeptEncodingSize = 64 * 1024;

kit::Error NoSerializer() { return kit::NewError("no serializer for signal message"); }

// The fields of `s` without its MAC, encoded into `out`: for a serializer
// whose encoding with the MAC does not end in it.
[[gnu::cold, gnu::noinline]] void EncodeWithoutMac(const SignalMessageStructure& s,
                                                   const SignalMessageSerializer& serializer, std::string& out) {
  SignalMessageStructure fresh;
  fresh.RatchetKey = s.RatchetKey;
  fresh.Counter = s.Counter;
  fresh.PreviousCounter = s.PreviousCounter;
  fresh.CipherText = s.CipherText;
  fresh.Version = s.Version;
  serializer.SerializeTo(fresh, out);
}

}  // namespace

kit::Result<SignalMessage> NewSignalMessageFromStruct(SignalMessageStructure structure,
                                                      std::shared_ptr<const SignalMessageSerializer> serializer) {
  TRY(CheckVersion(structure.Version, "normal message"));
  if (!structure.CipherText.has_value() || !structure.RatchetKey.has_value()) {
    return kit::Errorf("%w (normal message)", ErrIncompleteMessage);
  }
  SignalMessage m;
  m.sender_ratchet_key_ = TRY(ecc::DecodePoint(*structure.RatchetKey, 0));
  m.structure_ = std::move(structure);
  m.serializer_ = std::move(serializer);
  return m;
}

kit::Result<SignalMessage> NewSignalMessageFromBytes(std::string_view bytes,
                                                     std::shared_ptr<const SignalMessageSerializer> serializer) {
  if (!serializer) return NoSerializer();
  SignalMessageStructure s = TRY(serializer->Deserialize(bytes));
  return NewSignalMessageFromStruct(std::move(s), std::move(serializer));
}

kit::Error SignalMessage::build(int version, uint32_t counter, uint32_t previous_counter, std::string_view mac_key,
                                const ecc::ECPublicKeyable& sender_ratchet_key, const ecc::ECPublicKeyPtr& decoded,
                                std::string ciphertext, const identity::Key& sender_identity,
                                const identity::Key& receiver_identity,
                                std::shared_ptr<const SignalMessageSerializer> serializer) {
  if (!serializer) return NoSerializer();
  // Built in this (empty) message's own fields; a failure leaves a message
  // the callers drop.
  SignalMessageStructure& s = structure_;
  s.RatchetKey = sender_ratchet_key.Serialize();
  s.Counter = counter;
  s.PreviousCounter = previous_counter;
  s.CipherText = std::move(ciphertext);
  s.Version = version;
  TRY(CheckVersion(s.Version, "normal message"));
  // The key as the caller holds it, or else decoded from its bytes.
  if (decoded) {
    sender_ratchet_key_ = decoded;
  } else {
    sender_ratchet_key_ = TRY(ecc::DecodePoint(*s.RatchetKey, 0));
  }
  // Without a MAC the serializer gives exactly the version byte and body,
  // with room for the MAC.
  serializer->SerializeTo(s, serialized_);
  const ecc::KeyBytes mac = FullMac(version, sender_identity, receiver_identity, mac_key, serialized_);
  s.Mac.assign(reinterpret_cast<const char*>(mac.data()), static_cast<size_t>(kMacLength));
  serialized_ += s.Mac;
  serializer_ = std::move(serializer);
  return kit::Error();
}

kit::Result<SignalMessage> NewSignalMessage(int version, uint32_t counter, uint32_t previous_counter,
                                            std::string_view mac_key, const ecc::ECPublicKeyable& sender_ratchet_key,
                                            std::string ciphertext, const identity::Key& sender_identity,
                                            const identity::Key& receiver_identity,
                                            std::shared_ptr<const SignalMessageSerializer> serializer) {
  SignalMessage m;
  TRY(m.build(version, counter, previous_counter, mac_key, sender_ratchet_key, nullptr, std::move(ciphertext),
              sender_identity, receiver_identity, std::move(serializer)));
  return m;
}

kit::Result<std::shared_ptr<SignalMessage>> NewSharedSignalMessage(
    int version, uint32_t counter, uint32_t previous_counter, std::string_view mac_key,
    const ecc::ECPublicKeyPtr& sender_ratchet_key, std::string ciphertext, const identity::Key& sender_identity,
    const identity::Key& receiver_identity, const std::shared_ptr<const SignalMessageSerializer>& serializer) {
  // Built where it stays: the message is not moved from object to object.
  auto m = std::make_shared<SignalMessage>();
  TRY(m->build(version, counter, previous_counter, mac_key, *sender_ratchet_key, sender_ratchet_key,
               std::move(ciphertext), sender_identity, receiver_identity, serializer));
  return m;
}

kit::Error SignalMessage::VerifyMac(int version, const identity::Key& sender_identity,
                                    const identity::Key& receiver_identity, std::string_view mac_key) const {
  if (!serializer_) return NoSerializer();
  const std::string& got = structure_.Mac;
  // The parsed fields encoded afresh: the encoding with the MAC is the one
  // without it and then the MAC (version byte, body, MAC), so the fields
  // need no copy to be encoded without it. Into a buffer the thread keeps:
  // every message received is encoded again here.
  thread_local std::string data;
  serializer_->SerializeTo(structure_, data);
  if (data.size() >= got.size() && std::string_view(data).substr(data.size() - got.size()) == got) [[likely]] {
    data.resize(data.size() - got.size());
  } else {
    EncodeWithoutMac(structure_, *serializer_, data);
  }
  const ecc::KeyBytes want = FullMac(version, sender_identity, receiver_identity, mac_key, data);
  // A large message's buffer is not kept.
  if (data.capacity() > kKeptEncodingSize) std::string().swap(data);
  if (got.size() != static_cast<size_t>(kMacLength) ||
      CRYPTO_memcmp(got.data(), want.data(), static_cast<size_t>(kMacLength)) != 0) {
    return ErrMismatchingMAC;
  }
  return kit::Error();
}

std::string SignalMessage::Serialize() const {
  if (!serialized_.empty()) return serialized_;
  return serializer_ ? serializer_->Serialize(structure_) : std::string();
}

kit::Result<PreKeySignalMessage> NewPreKeySignalMessageFromStruct(
    PreKeySignalMessageStructure structure, std::shared_ptr<const PreKeySignalMessageSerializer> serializer,
    std::shared_ptr<const SignalMessageSerializer> message_serializer) {
  TRY(CheckVersion(structure.Version, "prekey message"));
  if (!structure.BaseKey.has_value() || !structure.IdentityKey.has_value() || !structure.Message.has_value()) {
    return kit::Errorf("%w (prekey message)", ErrIncompleteMessage);
  }
  PreKeySignalMessage m;
  m.base_key_ = TRY(ecc::DecodePoint(*structure.BaseKey, 0));
  m.identity_key_ = identity::NewKey(TRY(ecc::DecodePoint(*structure.IdentityKey, 0)));
  m.message_ = TRY(NewSignalMessageFromBytes(*structure.Message, std::move(message_serializer)));
  m.structure_ = std::move(structure);
  m.serializer_ = std::move(serializer);
  return m;
}

kit::Result<PreKeySignalMessage> NewPreKeySignalMessageFromBytes(
    std::string_view bytes, std::shared_ptr<const PreKeySignalMessageSerializer> serializer,
    std::shared_ptr<const SignalMessageSerializer> message_serializer) {
  if (!serializer) return NoSerializer();
  PreKeySignalMessageStructure s = TRY(serializer->Deserialize(bytes));
  return NewPreKeySignalMessageFromStruct(std::move(s), std::move(serializer), std::move(message_serializer));
}

kit::Result<PreKeySignalMessage> NewPreKeySignalMessage(
    int version, uint32_t registration_id, optional::Uint32 pre_key_id, uint32_t signed_pre_key_id,
    const ecc::ECPublicKeyable& base_key, const identity::Key& identity_key, const SignalMessage& message,
    std::shared_ptr<const PreKeySignalMessageSerializer> serializer,
    std::shared_ptr<const SignalMessageSerializer> message_serializer) {
  PreKeySignalMessageStructure s;
  s.Version = version;
  s.RegistrationID = registration_id;
  s.PreKeyID = pre_key_id;
  s.SignedPreKeyID = signed_pre_key_id;
  s.BaseKey = base_key.Serialize();
  s.IdentityKey = identity_key.Serialize();
  s.Message = message.Serialize();
  return NewPreKeySignalMessageFromStruct(std::move(s), std::move(serializer), std::move(message_serializer));
}

std::string PreKeySignalMessage::Serialize() const {
  return serializer_ ? serializer_->Serialize(structure_) : std::string();
}

}  // namespace signal_protocol::protocol
