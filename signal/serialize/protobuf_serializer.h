// Protocol-buffer serializers of the four Signal wire messages.
//
// Bytes are the version byte, the protobuf body (fields in field-number
// order), and for a SignalMessage with a MAC its 8 bytes, for a
// SenderKeyMessage with a signature its 64 bytes. Stateless; share freely.
#pragma once

#include "signal/protocol/ciphertext_message.h"

namespace signal_protocol::serialize {

class ProtoBufSignalMessageSerializer final : public protocol::SignalMessageSerializer {
 public:
  std::string Serialize(const protocol::SignalMessageStructure& s) const override;
  void SerializeTo(const protocol::SignalMessageStructure& s, std::string& out) const override;
  kit::Result<protocol::SignalMessageStructure> Deserialize(std::string_view bytes) const override;
};

class ProtoBufPreKeySignalMessageSerializer final : public protocol::PreKeySignalMessageSerializer {
 public:
  std::string Serialize(const protocol::PreKeySignalMessageStructure& s) const override;
  kit::Result<protocol::PreKeySignalMessageStructure> Deserialize(std::string_view bytes) const override;
};

class ProtoBufSenderKeyMessageSerializer final : public protocol::SenderKeyMessageSerializer {
 public:
  std::string Serialize(const protocol::SenderKeyMessageStructure& s) const override;
  kit::Result<protocol::SenderKeyMessageStructure> Deserialize(std::string_view bytes) const override;
};

class ProtoBufSenderKeyDistributionMessageSerializer final : public protocol::SenderKeyDistributionMessageSerializer {
 public:
  std::string Serialize(const protocol::SenderKeyDistributionMessageStructure& s) const override;
  kit::Result<protocol::SenderKeyDistributionMessageStructure> Deserialize(std::string_view bytes) const override;
};

}  // namespace signal_protocol::serialize
