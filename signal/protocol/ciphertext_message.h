// The four Signal wire messages: their plain structures, the serializer
// interfaces that turn structures into bytes and back, and the interfaces
// that the ciphers return.
//
// Every message starts with a version byte: the message version in the high
// four bits, the current version 3 in the low four. The engine writes 0x33
// and reads versions 2 and 3.
//
// Structures are plain values. Serializers hold no data and may be shared by
// all threads; a message object is used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/result.h"
#include "signal/util/optional/uint32.h"

namespace signal_protocol::protocol {

inline constexpr int kCurrentVersion = 3;
inline constexpr int kMacLength = 8;
inline constexpr int kSignatureLength = 64;

inline constexpr uint32_t kWhisperType = 2;
inline constexpr uint32_t kPreKeyType = 3;
inline constexpr uint32_t kSenderKeyType = 4;

// The first byte of a message of `version`.
inline char VersionByte(int version) { return static_cast<char>(((version & 0x0F) << 4) | kCurrentVersion); }
// The message version of a first byte.
inline int VersionOf(char first) { return static_cast<uint8_t>(first) >> 4; }

// Byte fields are absent (nullopt) when not given at all; present but empty
// is a different thing.
struct SignalMessageStructure {
  std::optional<std::string> RatchetKey;
  uint32_t Counter = 0;
  uint32_t PreviousCounter = 0;
  std::optional<std::string> CipherText;
  int Version = 0;
  std::string Mac;  // empty: none
};

struct PreKeySignalMessageStructure {
  uint32_t RegistrationID = 0;
  optional::Uint32 PreKeyID;
  uint32_t SignedPreKeyID = 0;
  std::optional<std::string> BaseKey;
  std::optional<std::string> IdentityKey;
  std::optional<std::string> Message;
  int Version = 0;
};

struct SenderKeyMessageStructure {
  uint32_t ID = 0;
  uint32_t Iteration = 0;
  std::optional<std::string> CipherText;
  uint32_t Version = 0;
  std::string Signature;  // empty: none
};

struct SenderKeyDistributionMessageStructure {
  uint32_t ID = 0;
  uint32_t Iteration = 0;
  std::optional<std::string> ChainKey;
  std::optional<std::string> SigningKey;
  uint32_t Version = 0;
};

template <class S>
class StructureSerializer {
 public:
  virtual ~StructureSerializer() = default;
  virtual std::string Serialize(const S& structure) const = 0;
  // The same bytes into `out` (replacing what it held, its buffer reused).
  virtual void SerializeTo(const S& structure, std::string& out) const { out = Serialize(structure); }
  virtual kit::Result<S> Deserialize(std::string_view bytes) const = 0;
};

using SignalMessageSerializer = StructureSerializer<SignalMessageStructure>;
using PreKeySignalMessageSerializer = StructureSerializer<PreKeySignalMessageStructure>;
using SenderKeyMessageSerializer = StructureSerializer<SenderKeyMessageStructure>;
using SenderKeyDistributionMessageSerializer = StructureSerializer<SenderKeyDistributionMessageStructure>;

// A one-to-one message: SignalMessage (2) or PreKeySignalMessage (3).
class CiphertextMessage {
 public:
  virtual ~CiphertextMessage() = default;
  virtual std::string Serialize() const = 0;
  virtual uint32_t Type() const = 0;
};

// A group message: SenderKeyMessage (4).
class GroupCiphertextMessage {
 public:
  virtual ~GroupCiphertextMessage() = default;
  virtual std::string Serialize() const = 0;
  virtual std::string SignedSerialize() const = 0;
  virtual uint32_t Type() const = 0;
};

}  // namespace signal_protocol::protocol
