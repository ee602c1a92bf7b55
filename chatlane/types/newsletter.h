// Newsletter (channel) records, read from the JSON of newsletter
// notifications and queries, and one newsletter message of a live update.
//
// Library: chatlane_types. Plain values; built by one thread, then only read.
// JSON: read with types::UnmarshalJSON (json.h) or nlohmann's get<T>().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "chatlane/types/jid.h"
#include "chatlane/types/text_type.h"
#include "chatlane/types/user.h"
#include "kit/time.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace chatlane::types {

// The first four are lower-cased when read, so they match whatever case the
// service writes; the reaction mode is kept as sent.
struct NewsletterStateTag {
  static constexpr bool kLowerCase = true;
};
struct NewsletterVerificationStateTag {
  static constexpr bool kLowerCase = true;
};
struct NewsletterMuteStateTag {
  static constexpr bool kLowerCase = true;
};
struct NewsletterRoleTag {
  static constexpr bool kLowerCase = true;
};
using NewsletterState = TextType<NewsletterStateTag>;
using NewsletterVerificationState = TextType<NewsletterVerificationStateTag>;
using NewsletterMuteState = TextType<NewsletterMuteStateTag>;
using NewsletterRole = TextType<NewsletterRoleTag>;
using NewsletterReactionsMode = TextType<struct NewsletterReactionsModeTag>;

// Picture data inside newsletter JSON.
struct ProfilePictureInfo {
  std::string URL;         // "url"
  std::string ID;          // "id"
  std::string Type;        // "type"
  std::string DirectPath;  // "direct_path"
  std::string Hash;        // "hash", standard base64
};

struct WrappedNewsletterState {
  NewsletterState Type;  // "type"
};

struct NewsletterText {
  std::string Text;      // "text"
  std::string ID;        // "id"
  kit::Time UpdateTime;  // "update_time", Unix microseconds in a string
};

struct NewsletterReactionSettings {
  NewsletterReactionsMode Value;  // "value"
};

struct NewsletterSettings {
  NewsletterReactionSettings ReactionCodes;  // "reaction_codes"
};

struct NewsletterThreadMetadata {
  kit::Time CreationTime;                             // "creation_time", Unix seconds in a string
  std::string InviteCode;                             // "invite"
  NewsletterText Name;                                // "name"
  NewsletterText Description;                         // "description"
  int64_t SubscriberCount = 0;                        // "subscribers_count", decimal in a string
  NewsletterVerificationState VerificationState;      // "verification"
  std::shared_ptr<const ProfilePictureInfo> Picture;  // "picture"
  ProfilePictureInfo Preview;                         // "preview"
  NewsletterSettings Settings;                        // "settings"
};

struct NewsletterViewerMetadata {
  NewsletterMuteState Mute;  // "mute"
  NewsletterRole Role;       // "role"
};

struct NewsletterMetadata {
  JID ID;                                                      // "id"
  WrappedNewsletterState State;                                // "state"
  NewsletterThreadMetadata ThreadMeta;                         // "thread_metadata"
  std::shared_ptr<const NewsletterViewerMetadata> ViewerMeta;  // "viewer_metadata"
};

// One newsletter message of a live update.
struct NewsletterMessage {
  int64_t MessageServerID = 0;
  std::string MessageID;
  std::string Type;
  kit::Time Timestamp;
  int64_t ViewsCount = 0;
  int64_t ForwardsCount = 0;
  std::map<std::string, int64_t> ReactionCounts;
  std::shared_ptr<const WAWebProtobufsE2E::Message> Message;
};

// JSON readers (they throw as nlohmann conversions do; types::UnmarshalJSON
// turns that into an error).
void from_json(const nlohmann::json& j, ProfilePictureInfo& v);
void from_json(const nlohmann::json& j, WrappedNewsletterState& v);
void from_json(const nlohmann::json& j, NewsletterText& v);
void from_json(const nlohmann::json& j, NewsletterReactionSettings& v);
void from_json(const nlohmann::json& j, NewsletterSettings& v);
void from_json(const nlohmann::json& j, NewsletterThreadMetadata& v);
void from_json(const nlohmann::json& j, NewsletterViewerMetadata& v);
void from_json(const nlohmann::json& j, NewsletterMetadata& v);

}  // namespace chatlane::types
