/*
 * Turns reason codes into readable text, strips the wrapper layers from a decrypted message, and
 * converts the newsletter and reachout-timelock records from JSON, the latter also back to JSON.
 * The text methods look a code up in a fixed table and fall back to a general sentence, so a new
 * code from the service still prints with its number. UnwrapRaw walks one protobuf tree from the
 * outside in, and the record's two message pointers then share ownership of that tree. The JSON
 * readers fill only the fields they name and leave Mex as it was.
 */
#include "chatlane/types/events/events.h"

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/types/json.h"
#include "kit/format.h"

namespace chatlane::events {

namespace {

// The views returned point at string literals, so they stay valid for the whole run. The switch
// has no default: an unlisted code such as 404 leaves it and reaches the last return.
std::string_view ConnectFailureText(int code) {
  switch (code) {
    case 401:
      return "logged out from another device";
    case 402:
      return "account temporarily banned";
    case 403:
      return "primary device was logged out";
    case 405:
      return "client is out of date";
    case 406:
      return "logged out for unknown reason";
    case 409:
      return "client user agent was rejected";
    case 413:
      return "messenger crypto auth token has expired";
    case 414:
      return "messenger crypto auth token is invalid";
  }
  return "unknown error";
}

// 105 has no entry, so it gets the closing general text, as does any other unlisted code.
std::string_view TempBanText(int code) {
  switch (code) {
    case 101:
      return "you sent too many messages to people who don't have you in their address books";
    case 102:
      return "too many people blocked you";
    case 103:
      return "you created too many groups with people who don't have you in their address books";
    case 104:
      return "you sent the same message to too many people";
    case 106:
      return "you sent too many messages to a broadcast list";
  }
  return "you may have violated the terms of service (unknown error)";
}

}  // namespace

std::string ConnectFailureReason::String() const { return kit::Sprintf("%d: %s", Code, ConnectFailureText(Code)); }

// A ban (402) or an outdated client (405) gives false here, although the login failed as well.
bool ConnectFailureReason::IsLoggedOut() const { return Code == 401 || Code == 403 || Code == 406; }

std::string ConnectFailureReason::NumberString() const { return std::to_string(Code); }

std::string TempBanReason::String() const { return kit::Sprintf("%d: %s", Code, TempBanText(Code)); }

std::string TemporaryBan::String() const {
  // A zero Expire means no known end, so the sentence about expiry is dropped.
  if (Expire == kit::Duration()) return kit::Sprintf("You've been temporarily banned: %v", Code);
  return kit::Sprintf("You've been temporarily banned: %v. The ban expires in %v", Code, Expire);
}

struct Message& Message::UnwrapRaw(std::shared_ptr<WAWebProtobufsE2E::Message> raw) {
  using WAWebProtobufsE2E::FutureProofMessage;
  // Both pointers are set before the null check: a null raw leaves both null and the flags
  // untouched, and a message without wrappers ends with both on the same object.
  RawMessage = raw;
  Message = raw;
  if (!raw) return *this;
  // The unwrapped message aliases the raw one: it keeps the whole tree alive.
  WAWebProtobufsE2E::Message* current = raw.get();

  // This layer comes off first because the steps below look only at the message inside it. It has
  // its own type, with a destination and phash to save, so it can't be a row of the table.
  if (current->has_devicesentmessage() && current->devicesentmessage().has_message()) {
    auto* dsm = current->mutable_devicesentmessage();
    auto meta = std::make_shared<types::DeviceSentMeta>();
    meta->DestinationJID = dsm->destinationjid();
    meta->Phash = dsm->phash();
    Info.DeviceSentMeta = std::move(meta);
    current = dsm->mutable_message();
  }
  // Each step looks only at what the steps before it left.
  struct Step {
    bool (WAWebProtobufsE2E::Message::*has)() const;
    FutureProofMessage* (WAWebProtobufsE2E::Message::*take)();
    // Unused slots are null through aggregate initialization, and the loop skips them.
    bool* flags[3];
  };
  // Row order is the nesting order that can be peeled, since the table is walked once. An
  // ephemeral message holding a viewoncemessagev2 sets IsEphemeral, IsViewOnce and IsViewOnceV2;
  // with the two nested the other way round, the inner ephemeral wrapper would stay.
  const Step steps[] = {
      {&WAWebProtobufsE2E::Message::has_botinvokemessage,
       &WAWebProtobufsE2E::Message::mutable_botinvokemessage,
       {&IsBotInvoke}},
      {&WAWebProtobufsE2E::Message::has_ephemeralmessage,
       &WAWebProtobufsE2E::Message::mutable_ephemeralmessage,
       {&IsEphemeral}},
      {&WAWebProtobufsE2E::Message::has_viewoncemessage,
       &WAWebProtobufsE2E::Message::mutable_viewoncemessage,
       {&IsViewOnce}},
      {&WAWebProtobufsE2E::Message::has_viewoncemessagev2,
       &WAWebProtobufsE2E::Message::mutable_viewoncemessagev2,
       {&IsViewOnce, &IsViewOnceV2}},
      {&WAWebProtobufsE2E::Message::has_viewoncemessagev2extension,
       &WAWebProtobufsE2E::Message::mutable_viewoncemessagev2extension,
       {&IsViewOnce, &IsViewOnceV2, &IsViewOnceV2Extension}},
      {&WAWebProtobufsE2E::Message::has_lottiestickermessage,
       &WAWebProtobufsE2E::Message::mutable_lottiestickermessage,
       {&IsLottieSticker}},
      {&WAWebProtobufsE2E::Message::has_documentwithcaptionmessage,
       &WAWebProtobufsE2E::Message::mutable_documentwithcaptionmessage,
       {&IsDocumentWithCaption}},
      {&WAWebProtobufsE2E::Message::has_editedmessage, &WAWebProtobufsE2E::Message::mutable_editedmessage, {&IsEdit}},
  };
  for (const Step& step : steps) {
    // Tested before the mutable accessor, which would otherwise create the absent wrapper in the
    // tree.
    if (!(current->*step.has)()) continue;
    FutureProofMessage* wrapper = (current->*step.take)();
    // An empty wrapper sets no flag and stays in place, so current never moves to a message that
    // isn't there.
    if (!wrapper->has_message()) continue;
    current = wrapper->mutable_message();
    for (bool* flag : step.flags) {
      if (flag != nullptr) *flag = true;
    }
  }
  // Skipped when nothing was peeled or the inner message has its own context info, which wins over
  // the outer one.
  if (current != raw.get() && !current->has_messagecontextinfo() && raw->has_messagecontextinfo()) {
    *current->mutable_messagecontextinfo() = raw->messagecontextinfo();
  }
  Message = std::shared_ptr<const WAWebProtobufsE2E::Message>(raw, current);
  return *this;
}

using types::json_detail::Get;

// The cast selects the base record's reader; without it this overload would call itself forever.
void from_json(const nlohmann::json& j, NewsletterJoin& v) { from_json(j, static_cast<types::NewsletterMetadata&>(v)); }

void from_json(const nlohmann::json& j, NewsletterLeave& v) {
  Get(j, "id", v.ID);
  Get(j, "role", v.Role);
}

void from_json(const nlohmann::json& j, NewsletterMuteChange& v) {
  Get(j, "id", v.ID);
  Get(j, "mute", v.Mute);
}

void from_json(const nlohmann::json& j, NewsletterMilestone& v) {
  Get(j, "newsletter_id", v.ID);
  types::json_detail::GetIntText(j, "message_server_id", v.MessageServerID);
  Get(j, "type", v.Type);
  Get(j, "value", v.Value);
  Get(j, "reaction_code", v.ReactionCode);
}

void from_json(const nlohmann::json& j, NotifyAccountReachoutTimelock& v) {
  Get(j, "enforcement_type", v.EnforcementType);
  Get(j, "is_active", v.IsActive);
  types::json_detail::GetSecondsText(j, "time_enforcement_ends", v.TimeEnforcementEnds);
}

void to_json(nlohmann::json& j, const NotifyAccountReachoutTimelock& v) {
  // Starts from an empty object, so a record with all defaults gives {} and not null.
  j = nlohmann::json::object();
  if (!v.EnforcementType.empty()) j["enforcement_type"] = v.EnforcementType;
  if (v.IsActive) j["is_active"] = true;
  if (!v.TimeEnforcementEnds.IsZero()) j["time_enforcement_ends"] = types::FormatUnixSecondsText(v.TimeEnforcementEnds);
}

}  // namespace chatlane::events
