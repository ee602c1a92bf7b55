// SenderKeyMessage: a group ciphertext signed with the sender's signing key;
// and SenderKeyDistributionMessage: a sender's chain key and signing public
// key for one group.
//
// Messages are immutable once built; one task uses a message at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kit/random.h"
#include "kit/result.h"
#include "signal/ecc/keys.h"
#include "signal/protocol/ciphertext_message.h"

namespace signal_protocol::protocol {

class SenderKeyMessage final : public GroupCiphertextMessage {
 public:
  uint32_t KeyID() const { return key_id_; }
  uint32_t Iteration() const { return iteration_; }
  const std::string& Ciphertext() const { return ciphertext_; }
  const std::string& Signature() const { return signature_; }
  uint32_t Version() const { return version_; }

  // Version byte and a fresh encoding of key ID, iteration and ciphertext:
  // the bytes the signature covers.
  std::string Serialize() const override;
  // The same followed by the 64 signature bytes.
  std::string SignedSerialize() const override;
  uint32_t Type() const override { return kSenderKeyType; }

 private:
  friend kit::Result<SenderKeyMessage> NewSenderKeyMessageFromStruct(SenderKeyMessageStructure,
                                                                     std::shared_ptr<const SenderKeyMessageSerializer>);
  friend kit::Result<SenderKeyMessage> NewSenderKeyMessage(uint32_t, uint32_t, std::string, const ecc::ECPrivateKeyPtr&,
                                                           std::shared_ptr<const SenderKeyMessageSerializer>,
                                                           kit::RandomSource&);
  uint32_t version_ = 0;
  uint32_t key_id_ = 0;
  uint32_t iteration_ = 0;
  std::string ciphertext_;
  std::string signature_;
  std::shared_ptr<const SenderKeyMessageSerializer> serializer_;
};

// Builds a version 3 message signed with `signing_key` (the signature's
// nonce salt drawn from `rand`). A missing signing key is an error.
kit::Result<SenderKeyMessage> NewSenderKeyMessage(uint32_t key_id, uint32_t iteration, std::string ciphertext,
                                                  const ecc::ECPrivateKeyPtr& signing_key,
                                                  std::shared_ptr<const SenderKeyMessageSerializer> serializer,
                                                  kit::RandomSource& rand = *kit::SecureRandom());
kit::Result<SenderKeyMessage> NewSenderKeyMessageFromBytes(
    std::string_view bytes, std::shared_ptr<const SenderKeyMessageSerializer> serializer);
kit::Result<SenderKeyMessage> NewSenderKeyMessageFromStruct(
    SenderKeyMessageStructure structure, std::shared_ptr<const SenderKeyMessageSerializer> serializer);

class SenderKeyDistributionMessage {
 public:
  uint32_t ID() const { return id_; }
  uint32_t Iteration() const { return iteration_; }
  const std::string& ChainKey() const { return chain_key_; }
  const ecc::ECPublicKeyPtr& SignatureKey() const { return signature_key_; }
  uint32_t Version() const { return version_; }

  // Always version 3: 0x33 and the body.
  std::string Serialize() const;

 private:
  friend kit::Result<SenderKeyDistributionMessage> NewSenderKeyDistributionMessageFromStruct(
      SenderKeyDistributionMessageStructure, std::shared_ptr<const SenderKeyDistributionMessageSerializer>);
  friend SenderKeyDistributionMessage NewSenderKeyDistributionMessage(
      uint32_t, uint32_t, std::string, ecc::ECPublicKeyPtr,
      std::shared_ptr<const SenderKeyDistributionMessageSerializer>);
  uint32_t id_ = 0;
  uint32_t iteration_ = 0;
  std::string chain_key_;
  uint32_t version_ = 0;
  ecc::ECPublicKeyPtr signature_key_;
  std::shared_ptr<const SenderKeyDistributionMessageSerializer> serializer_;
};

// A distribution message without a version (it is written as version 3).
SenderKeyDistributionMessage NewSenderKeyDistributionMessage(
    uint32_t id, uint32_t iteration, std::string chain_key, ecc::ECPublicKeyPtr signature_key,
    std::shared_ptr<const SenderKeyDistributionMessageSerializer> serializer);
kit::Result<SenderKeyDistributionMessage> NewSenderKeyDistributionMessageFromBytes(
    std::string_view bytes, std::shared_ptr<const SenderKeyDistributionMessageSerializer> serializer);
kit::Result<SenderKeyDistributionMessage> NewSenderKeyDistributionMessageFromStruct(
    SenderKeyDistributionMessageStructure structure,
    std::shared_ptr<const SenderKeyDistributionMessageSerializer> serializer);

}  // namespace signal_protocol::protocol
