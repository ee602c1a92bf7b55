// JID: the address of every party the client deals with.
//
// A JID is a plain value of five fields: a user by phone number or LID, one
// device of a user, a group, a newsletter, a broadcast list, a bot, a hosted
// account, or an interop or Messenger peer. It is compared field by field and
// hashes over all five fields, so it serves as a map key. Its text form
// ("user.agent:device@server") is what node attributes, JSON records and
// database columns carry.
//
// Library: chatlane_jid (this header alone; chatlane_types adds the records).
//
// Thread safety: a JID is an immutable value once built. The predefined JIDs,
// `BotPhoneJIDs` and the bot-number pattern are built before main() and only
// read afterwards, from any thread, without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "chatlane/types/service.h"
#include "kit/error.h"
#include "kit/result.h"

namespace chatlane::types {

// Server words. The three domain-shaped ones are fixed by the service.
inline constexpr std::string_view DefaultUserServer = kDefaultUserServer;
inline constexpr std::string_view GroupServer = kGroupServer;
inline constexpr std::string_view LegacyUserServer = kLegacyUserServer;
inline constexpr std::string_view HiddenUserServer = "lid";
inline constexpr std::string_view HostedServer = "hosted";
inline constexpr std::string_view HostedLIDServer = "hosted.lid";
inline constexpr std::string_view BroadcastServer = "broadcast";
inline constexpr std::string_view NewsletterServer = "newsletter";
inline constexpr std::string_view BotServer = "bot";
inline constexpr std::string_view MessengerServer = "msgr";
inline constexpr std::string_view InteropServer = "interop";

// Errors of ParseJID. The number errors are the causes wrapped by
// "failed to parse device from JID: %w".
inline const kit::Error ErrJIDDots = kit::NewError("unexpected number of dots in JID");
inline const kit::Error ErrJIDColons = kit::NewError("unexpected number of colons in JID");
inline const kit::Error ErrNumberSyntax = kit::NewError("invalid syntax");
inline const kit::Error ErrNumberRange = kit::NewError("value out of range");

// The Signal protocol address of one device: a name and a device number.
struct SignalAddress {
  std::string Name;
  uint32_t DeviceID = 0;

  // "name:device", the key of sessions and identities in the store.
  std::string String() const;
  friend bool operator==(const SignalAddress&, const SignalAddress&) = default;
};

// A database column value as the SQL layer hands it to Scan and takes it
// from Value. Text and blobs are distinct kinds, as SQLite keeps them.
struct SQLBlob {
  std::string data;
};
using SQLValue = std::variant<std::monostate, int64_t, double, std::string, SQLBlob>;

struct JID {
  std::string User;
  uint8_t RawAgent = 0;
  uint16_t Device = 0;
  uint16_t Integrator = 0;
  std::string Server;

  static constexpr std::string_view kTypeName = "types.JID";

  friend bool operator==(const JID&, const JID&) = default;

  // The text form; empty for the empty JID.
  std::string String() const;
  // user "." agent ":" device "@" server, always with both numbers.
  std::string ADString() const;
  uint8_t ActualAgent() const;
  std::string SignalAddressUser() const;
  types::SignalAddress SignalAddress() const;
  bool IsBot() const;
  JID ToNonAD() const;
  // The user as an unsigned decimal: 0 when it is not a number, the largest
  // 64-bit value when it is too large.
  uint64_t UserInt() const;
  bool IsEmpty() const { return Server.empty(); }
  bool IsZero() const { return Server.empty(); }

  // JSON and text forms: the text form, never failing.
  std::string MarshalText() const { return String(); }
  // Parses with ParseJID; leaves the JID unchanged on failure.
  kit::Error UnmarshalText(std::string_view text);

  // The SQL column form: NULL (nullopt) for the empty JID, else the text.
  std::optional<std::string> Value() const;
  // NULL keeps the JID; text or blob is parsed (unchanged on failure); any
  // other kind fails with "unsupported type %T for scanning JID".
  kit::Error Scan(const SQLValue& value);
};

// JSON: a JID is a string holding its text form. Works with nlohmann's json
// and ordered_json; reading throws std::invalid_argument for a text that does
// not parse (nlohmann's own conversion errors are thrown the same way), so
// callers catch at their nlohmann call as they do for any other field.
template <class BasicJson>
void to_json(BasicJson& j, const JID& jid) {
  j = jid.String();
}
template <class BasicJson>
void from_json(const BasicJson& j, JID& jid) {
  const auto& text = j.template get_ref<const typename BasicJson::string_t&>();
  if (kit::Error err = jid.UnmarshalText(text)) throw std::invalid_argument(err.text());
}

// A JID with the user and server set and everything else 0.
JID NewJID(std::string_view user, std::string_view server);
// An agent-device JID as the binary decoder builds it: the agent chooses the
// server ("lid", "hosted", "hosted.lid", else the default user server with
// the agent kept as RawAgent).
JID NewADJID(std::string_view user, uint8_t agent, uint8_t device);

// Parses the text form. On failure the error says why and, when `partial` is
// given, it receives what was read before the failing step.
//
// Unlike a plain cast, an agent above 255 or a device above 65535 (or a
// negative one) is an error: a silently reduced number would address a
// different device.
kit::Result<JID> ParseJID(std::string_view text, JID* partial = nullptr);

// Predefined JIDs. Inline, so that a namespace-scope constant of another file
// that copies one of them is initialised after it.
inline const JID EmptyJID{};
inline const JID UserServerJID{"", 0, 0, 0, std::string(DefaultUserServer)};
inline const JID GroupServerJID{"", 0, 0, 0, std::string(GroupServer)};
inline const JID StatusBroadcastListJID{"status", 0, 0, 0, std::string(BroadcastServer)};
inline const JID ZeroUserJID{"0", 0, 0, 0, std::string(DefaultUserServer)};
inline const JID AssistantBotJID{"1807055946647697", 0, 0, 0, std::string(BotServer)};

struct JIDHash {
  size_t operator()(const JID& j) const noexcept;
};

// Bot JIDs and the phone-number JIDs of the same bots. Lookup takes the whole
// JID as the key.
const std::unordered_map<JID, JID, JIDHash>& BotPhoneJIDs();

// True when `user` has the form of a bot phone number: the whole user matches
// ^1313555\d{4}$|^131655500\d{2}$ (ASCII digits).
bool MatchesBotNumberPattern(std::string_view user);

}  // namespace chatlane::types

template <>
struct std::hash<chatlane::types::JID> {
  size_t operator()(const chatlane::types::JID& j) const noexcept { return chatlane::types::JIDHash{}(j); }
};
