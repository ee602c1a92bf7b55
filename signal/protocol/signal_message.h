// SignalMessage: one ratchet step's ciphertext with an 8-byte MAC; and
// PreKeySignalMessage: a SignalMessage wrapped with the key-agreement data of
// a new session.
//
// Messages are immutable once built; one task uses a message at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kit/result.h"
#include "signal/ecc/keys.h"
#include "signal/keys/identity/identity.h"
#include "signal/protocol/ciphertext_message.h"

namespace signal_protocol::protocol {

class SignalMessage final : public CiphertextMessage {
 public:
  const ecc::ECPublicKeyPtr& SenderRatchetKey() const { return sender_ratchet_key_; }
  int MessageVersion() const { return structure_.Version; }
  uint32_t Counter() const { return structure_.Counter; }
  uint32_t PreviousCounter() const { return structure_.PreviousCounter; }
  // The ciphertext.
  const std::string& Body() const { return *structure_.CipherText; }
  const SignalMessageStructure& Structure() const { return structure_; }

  // Checks the MAC over a fresh encoding of the parsed fields; `version` 3 or
  // more covers the sender's and then the receiver's identity key.
  kit::Error VerifyMac(int version, const identity::Key& sender_identity, const identity::Key& receiver_identity,
                       std::string_view mac_key) const;

  // Version byte, body, MAC.
  std::string Serialize() const override;
  uint32_t Type() const override { return kWhisperType; }

 private:
  friend kit::Result<SignalMessage> NewSignalMessageFromStruct(SignalMessageStructure,
                                                               std::shared_ptr<const SignalMessageSerializer>);
  friend kit::Result<SignalMessage> NewSignalMessage(int, uint32_t, uint32_t, std::string_view,
                                                     const ecc::ECPublicKeyable&, std::string, const identity::Key&,
                                                     const identity::Key&,
                                                     std::shared_ptr<const SignalMessageSerializer>);
  friend kit::Result<std::shared_ptr<SignalMessage>> NewSharedSignalMessage(
      int, uint32_t, uint32_t, std::string_view, const ecc::ECPublicKeyPtr&, std::string, const identity::Key&,
      const identity::Key&, const std::shared_ptr<const SignalMessageSerializer>&);
  // Makes this (an empty message) the message of these fields.
  // `decoded`, when given, is `sender_ratchet_key` itself.
  kit::Error build(int version, uint32_t counter, uint32_t previous_counter, std::string_view mac_key,
                   const ecc::ECPublicKeyable& sender_ratchet_key, const ecc::ECPublicKeyPtr& decoded,
                   std::string ciphertext, const identity::Key& sender_identity, const identity::Key& receiver_identity,
                   std::shared_ptr<const SignalMessageSerializer> serializer);
  SignalMessageStructure structure_;
  std::string serialized_;  // the bytes a message built here was made of
  ecc::ECPublicKeyPtr sender_ratchet_key_;
  std::shared_ptr<const SignalMessageSerializer> serializer_;
};

kit::Result<SignalMessage> NewSignalMessageFromBytes(std::string_view bytes,
                                                     std::shared_ptr<const SignalMessageSerializer> serializer);
kit::Result<SignalMessage> NewSignalMessageFromStruct(SignalMessageStructure structure,
                                                      std::shared_ptr<const SignalMessageSerializer> serializer);
kit::Result<SignalMessage> NewSignalMessage(int version, uint32_t counter, uint32_t previous_counter,
                                            std::string_view mac_key, const ecc::ECPublicKeyable& sender_ratchet_key,
                                            std::string ciphertext, const identity::Key& sender_identity,
                                            const identity::Key& receiver_identity,
                                            std::shared_ptr<const SignalMessageSerializer> serializer);
// The same made in a shared message, with the sender's ratchet key as the
// caller holds it (not null): the message keeps that key rather than
// decoding its serialised form again.
kit::Result<std::shared_ptr<SignalMessage>> NewSharedSignalMessage(
    int version, uint32_t counter, uint32_t previous_counter, std::string_view mac_key,
    const ecc::ECPublicKeyPtr& sender_ratchet_key, std::string ciphertext, const identity::Key& sender_identity,
    const identity::Key& receiver_identity, const std::shared_ptr<const SignalMessageSerializer>& serializer);

class PreKeySignalMessage final : public CiphertextMessage {
 public:
  int MessageVersion() const { return structure_.Version; }
  uint32_t RegistrationID() const { return structure_.RegistrationID; }
  const optional::Uint32& PreKeyID() const { return structure_.PreKeyID; }
  uint32_t SignedPreKeyID() const { return structure_.SignedPreKeyID; }
  const ecc::ECPublicKeyPtr& BaseKey() const { return base_key_; }
  const identity::Key& IdentityKey() const { return identity_key_; }
  const SignalMessage& WhisperMessage() const { return message_; }
  const PreKeySignalMessageStructure& Structure() const { return structure_; }

  // Version byte and body.
  std::string Serialize() const override;
  uint32_t Type() const override { return kPreKeyType; }

 private:
  friend kit::Result<PreKeySignalMessage> NewPreKeySignalMessageFromStruct(
      PreKeySignalMessageStructure, std::shared_ptr<const PreKeySignalMessageSerializer>,
      std::shared_ptr<const SignalMessageSerializer>);
  PreKeySignalMessageStructure structure_;
  ecc::ECPublicKeyPtr base_key_;
  identity::Key identity_key_;
  SignalMessage message_;
  std::shared_ptr<const PreKeySignalMessageSerializer> serializer_;
};

kit::Result<PreKeySignalMessage> NewPreKeySignalMessageFromBytes(
    std::string_view bytes, std::shared_ptr<const PreKeySignalMessageSerializer> serializer,
    std::shared_ptr<const SignalMessageSerializer> message_serializer);
kit::Result<PreKeySignalMessage> NewPreKeySignalMessageFromStruct(
    PreKeySignalMessageStructure structure, std::shared_ptr<const PreKeySignalMessageSerializer> serializer,
    std::shared_ptr<const SignalMessageSerializer> message_serializer);
kit::Result<PreKeySignalMessage> NewPreKeySignalMessage(
    int version, uint32_t registration_id, optional::Uint32 pre_key_id, uint32_t signed_pre_key_id,
    const ecc::ECPublicKeyable& base_key, const identity::Key& identity_key, const SignalMessage& message,
    std::shared_ptr<const PreKeySignalMessageSerializer> serializer,
    std::shared_ptr<const SignalMessageSerializer> message_serializer);

}  // namespace signal_protocol::protocol
