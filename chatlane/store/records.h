// Records that cross the device store's interfaces, and the store's
// package-level values.
//
// Plain values: safe to copy and to read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "chatlane/types/jid.h"
#include "kit/error.h"
#include "kit/time.h"

namespace chatlane::store {

inline const kit::Error ErrDeletedDeviceUse = kit::NewError("invalid use of deleted device");

// 9999-12-31 23:59:59.999999999 UTC: a chat muted until then is muted for
// good.
inline const kit::Time MuteForeverTime = kit::Time::Unix(253402300799, 999999999);

struct AppStateSyncKey {
  std::string Data;
  std::string Fingerprint;
  int64_t Timestamp = 0;
};

struct AppStateMutationMAC {
  std::string IndexMAC;
  std::string ValueMAC;
};

struct ContactEntry {
  types::JID JID;
  std::string FirstName;
  std::string FullName;
  // The row values of the contact-names mass insert.
  std::array<std::string, 3> GetMassInsertValues() const { return {JID.String(), FirstName, FullName}; }
};

struct RedactedPhoneEntry {
  types::JID JID;
  std::string RedactedPhone;
  std::array<std::string, 2> GetMassInsertValues() const { return {JID.String(), RedactedPhone}; }
};

struct LIDMapping {
  types::JID LID;
  types::JID PN;
  friend bool operator==(const LIDMapping&, const LIDMapping&) = default;
};

struct MessageSecretInsert {
  types::JID Chat;
  types::JID Sender;
  std::string ID;
  std::string Secret;
};

struct PrivacyToken {
  types::JID User;
  std::string Token;
  kit::Time Timestamp;
  kit::Time SenderTimestamp;  // the zero time when unknown
};

struct BufferedEvent {
  std::string Plaintext;
  kit::Time InsertTime;
  kit::Time ServerTime;
};

// A message secret as stored: the secret and the sender it was stored with.
struct StoredMessageSecret {
  std::string Secret;
  types::JID Sender;
};

// One row of the outgoing retry buffer.
struct OutgoingEvent {
  std::string Format;
  std::string Plaintext;
};

}  // namespace chatlane::store
