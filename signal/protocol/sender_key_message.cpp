/*
 * Builds, parses and encodes two group messages: a signed ciphertext, and the chain key with the
 * signing public key. Incoming bytes pass through the serializer into a plain structure, and the
 * FromStruct functions then check version and required fields before filling a message. Outgoing
 * messages are filled directly and encoded on request. Each message shares ownership of its
 * serializer, and without one its encodings are empty strings.
 */
#include "signal/protocol/sender_key_message.h"

#include "kit/format.h"
#include "signal/ecc/signature.h"
#include "signal/errors.h"

namespace signal_protocol::protocol {

namespace {

// Accepts versions from 2 up to kCurrentVersion. With a current version of 3, 1 gives the
// old-version error, 2 and 3 pass, and 4 gives the unknown-version error.
kit::Error CheckVersion(uint32_t version, std::string_view kind) {
  if (version <= 1) return kit::Errorf("%w %d (%s)", ErrOldMessageVersion, version, kind);
  if (version > kCurrentVersion) return kit::Errorf("%w %d (%s)", ErrUnknownMessageVersion, version, kind);
  return kit::Error();
}

kit::Error NoSenderKeySerializer() { return kit::NewError("no serializer for sender key message"); }

}  // namespace

kit::Result<SenderKeyMessage> NewSenderKeyMessageFromStruct(
    SenderKeyMessageStructure structure, std::shared_ptr<const SenderKeyMessageSerializer> serializer) {
  TRY(CheckVersion(structure.Version, "sender key message"));
  // Must come before the ciphertext is moved out below, since dereferencing an empty optional is
  // undefined.
  if (!structure.CipherText.has_value()) return kit::Errorf("%w (sender key message)", ErrIncompleteMessage);
  SenderKeyMessage m;
  m.version_ = structure.Version;
  m.key_id_ = structure.ID;
  m.iteration_ = structure.Iteration;
  m.ciphertext_ = std::move(*structure.CipherText);
  m.signature_ = std::move(structure.Signature);
  m.serializer_ = std::move(serializer);
  return m;
}

kit::Result<SenderKeyMessage> NewSenderKeyMessageFromBytes(
    std::string_view bytes, std::shared_ptr<const SenderKeyMessageSerializer> serializer) {
  if (!serializer) return NoSenderKeySerializer();
  // A decoding error returns here. The serializer is used before the next line gives up this
  // function's reference to it.
  SenderKeyMessageStructure s = TRY(serializer->Deserialize(bytes));
  return NewSenderKeyMessageFromStruct(std::move(s), std::move(serializer));
}

kit::Result<SenderKeyMessage> NewSenderKeyMessage(uint32_t key_id, uint32_t iteration, std::string ciphertext,
                                                  const ecc::ECPrivateKeyPtr& signing_key,
                                                  std::shared_ptr<const SenderKeyMessageSerializer> serializer,
                                                  kit::RandomSource& rand) {
  // A missing signing key is the caller's fault; it fails this message
  // rather than ending the whole process.
  if (!signing_key) return kit::NewError("Signature is nil. Unable to sign new senderkey message.");
  if (!serializer) return NoSenderKeySerializer();
  SenderKeyMessage m;
  m.version_ = kCurrentVersion;
  m.key_id_ = key_id;
  m.iteration_ = iteration;
  m.ciphertext_ = std::move(ciphertext);
  m.serializer_ = std::move(serializer);
  // Signing comes last because Serialize reads the fields set above. With serializer_ still unset
  // it would return an empty string, and the signature would cover nothing.
  ecc::Signature sig = ecc::CalculateSignature(*signing_key, m.Serialize(), rand);
  m.signature_.assign(reinterpret_cast<const char*>(sig.data()), sig.size());
  return m;
}

// Leaves Signature unset in the structure, so the signed bytes never depend on the signature
// itself.
std::string SenderKeyMessage::Serialize() const {
  if (!serializer_) return std::string();
  SenderKeyMessageStructure s;
  s.ID = key_id_;
  s.Iteration = iteration_;
  s.CipherText = ciphertext_;
  s.Version = version_;
  return serializer_->Serialize(s);
}

std::string SenderKeyMessage::SignedSerialize() const {
  if (!serializer_) return std::string();
  SenderKeyMessageStructure s;
  s.ID = key_id_;
  s.Iteration = iteration_;
  s.CipherText = ciphertext_;
  s.Version = version_;
  s.Signature = signature_;
  return serializer_->Serialize(s);
}

// Leaves version_ at 0, so Version() reports 0 until the message is encoded and parsed again.
SenderKeyDistributionMessage NewSenderKeyDistributionMessage(
    uint32_t id, uint32_t iteration, std::string chain_key, ecc::ECPublicKeyPtr signature_key,
    std::shared_ptr<const SenderKeyDistributionMessageSerializer> serializer) {
  SenderKeyDistributionMessage m;
  m.id_ = id;
  m.iteration_ = iteration;
  m.chain_key_ = std::move(chain_key);
  m.signature_key_ = std::move(signature_key);
  m.serializer_ = std::move(serializer);
  return m;
}

kit::Result<SenderKeyDistributionMessage> NewSenderKeyDistributionMessageFromStruct(
    SenderKeyDistributionMessageStructure structure,
    std::shared_ptr<const SenderKeyDistributionMessageSerializer> serializer) {
  TRY(CheckVersion(structure.Version, "sender key distribution"));
  // Both optionals are dereferenced below, so either one missing ends the parse here.
  if (!structure.SigningKey.has_value() || !structure.ChainKey.has_value()) {
    return kit::Errorf("%w (sender key distribution)", ErrIncompleteMessage);
  }
  SenderKeyDistributionMessage m;
  // The key travels as bytes and is decoded from offset 0; a decoding failure fails the whole
  // message.
  m.signature_key_ = TRY(ecc::DecodePoint(*structure.SigningKey, 0));
  m.id_ = structure.ID;
  m.iteration_ = structure.Iteration;
  m.chain_key_ = std::move(*structure.ChainKey);
  m.version_ = structure.Version;
  m.serializer_ = std::move(serializer);
  return m;
}

kit::Result<SenderKeyDistributionMessage> NewSenderKeyDistributionMessageFromBytes(
    std::string_view bytes, std::shared_ptr<const SenderKeyDistributionMessageSerializer> serializer) {
  if (!serializer) return kit::NewError("no serializer for sender key distribution message");
  SenderKeyDistributionMessageStructure s = TRY(serializer->Deserialize(bytes));
  return NewSenderKeyDistributionMessageFromStruct(std::move(s), std::move(serializer));
}

std::string SenderKeyDistributionMessage::Serialize() const {
  if (!serializer_) return std::string();
  SenderKeyDistributionMessageStructure s;
  s.ID = id_;
  s.Iteration = iteration_;
  s.ChainKey = chain_key_;
  // Without a key the field stays unset, and NewSenderKeyDistributionMessageFromStruct rejects a
  // structure lacking it as incomplete.
  if (signature_key_) s.SigningKey = signature_key_->Serialize();
  // Ignores version_: a message parsed as version 2 is written out as the current version.
  s.Version = kCurrentVersion;
  return serializer_->Serialize(s);
}

}  // namespace signal_protocol::protocol
