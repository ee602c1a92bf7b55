/*
 * Turns JSON into the newsletter, passkey and sticker-pack records, writes sticker-pack items
 * back, and renders message sources and receipt types as text. The from_json overloads nest:
 * reading a member through Get runs the overload of that member's type. Members that need decoding
 * go through the json_detail helpers, which convert numbers, times and base64 carried in strings.
 * An absent or null member leaves the field at its current value, so even JSON that is no object
 * reads as a default record. A malformed member throws, which ends the reading of the whole
 * record, and UnmarshalJSON turns the exception into an error.
 */
#include <stdexcept>

#include "chatlane/types/call.h"
#include "chatlane/types/group.h"
#include "chatlane/types/json.h"
#include "chatlane/types/message.h"
#include "chatlane/types/newsletter.h"
#include "chatlane/types/passkey.h"
#include "chatlane/types/user.h"

namespace chatlane::types {

std::string MessageSource::SourceString() const {
  if (Sender == Chat) return Sender.String();
  return kit::Sprintf("%s in %s", Sender.String(), Chat.String());
}

// Only four of the declared constants have a name here. The others print their quoted text, so
// ReceiptTypeRetry gives types.ReceiptType("retry").
std::string ReceiptType::GoString() const {
  if (*this == ReceiptTypeDelivered) return "types.ReceiptTypeDelivered";
  if (*this == ReceiptTypeRead) return "types.ReceiptTypeRead";
  if (*this == ReceiptTypePlayed) return "types.ReceiptTypePlayed";
  if (*this == ReceiptTypeReadSelf) return "types.ReceiptTypeReadSelf";
  return "types.ReceiptType(" + kit::Quote(str()) + ")";
}

// JSON helpers.

namespace {

// Accepts one optional sign and then digits only, with no spaces, so "+5" is 5. The sign is cut
// from a separate view because the errors quote the text as it came.
kit::Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Catches the empty text and a lone sign, which the loop below would let through as 0.
  if (digits.empty()) return kit::Errorf("parsing %q: %w", text, ErrNumberSyntax);
  uint64_t v = 0;
  constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX);
  for (char c : digits) {
    if (c < '0' || c > '9') return kit::Errorf("parsing %q: %w", text, ErrNumberSyntax);
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > kLimit + (negative ? 1 : 0)) return kit::Errorf("parsing %q: %w", text, ErrNumberRange);
  }
  // INT64_MIN is returned by name because its magnitude, 9223372036854775808, has no positive
  // int64_t: casting and negating it would overflow. "-5" takes the other branch, with v at 5.
  if (negative) return v == kLimit + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

kit::Result<kit::Time> ParseTimeText(std::string_view text, bool micro) {
  // Must come before ParseDecimal, which refuses the empty text. Only the exact text "0" matches;
  // "00" goes on and becomes Unix(0).
  if (text.empty() || text == "0") return kit::Time{};
  auto n = ParseDecimal(text);
  if (!n.ok()) return kit::Errorf("jsontime: %w", n.error());
  // "1700000000" read as seconds and "1700000000000000" read as microseconds are the same instant.
  return micro ? kit::Time::UnixMicro(*n) : kit::Time::Unix(*n);
}

// Carries a kit error out of a from_json, which has no return value for it. The type must derive
// from std::exception, or UnmarshalJSON would not catch it.
[[noreturn]] void Throw(const kit::Error& err) { throw std::invalid_argument(err.text()); }

}  // namespace

kit::Result<kit::Time> ParseUnixSecondsText(std::string_view text) { return ParseTimeText(text, false); }
kit::Result<kit::Time> ParseUnixMicroText(std::string_view text) { return ParseTimeText(text, true); }

// A time whose Unix() is 0 is written as "0" too, and so reads back as kit::Time{}.
std::string FormatUnixSecondsText(kit::Time t) {
  if (t.IsZero()) return "0";
  return std::to_string(t.Unix());
}

kit::Result<int64_t> ParseIntText(std::string_view text) { return ParseDecimal(text); }

namespace json_detail {

// The member must be a JSON string; another type makes get throw. `out` is assigned only after
// decoding succeeded, so a failure leaves it as it was.
void GetBytes(const nlohmann::json& j, std::string_view key, std::string& out, kit::Base64 variant) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto bytes = kit::Base64Decode(it->get<std::string>(), variant);
  if (!bytes.ok()) Throw(bytes.error());
  out = std::move(bytes).value();
}

void GetSecondsText(const nlohmann::json& j, std::string_view key, kit::Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto t = ParseUnixSecondsText(it->get<std::string>());
  if (!t.ok()) Throw(t.error());
  out = *t;
}

void GetMicroText(const nlohmann::json& j, std::string_view key, kit::Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto t = ParseUnixMicroText(it->get<std::string>());
  if (!t.ok()) Throw(t.error());
  out = *t;
}

// Unlike the time readers, this fails on an empty string, since ParseDecimal finds no digits in
// it.
void GetIntText(const nlohmann::json& j, std::string_view key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto n = ParseIntText(it->get<std::string>());
  if (!n.ok()) Throw(n.error());
  out = *n;
}

}  // namespace json_detail

using json_detail::Get;

void from_json(const nlohmann::json& j, ProfilePictureInfo& v) {
  Get(j, "url", v.URL);
  Get(j, "id", v.ID);
  Get(j, "type", v.Type);
  Get(j, "direct_path", v.DirectPath);
  json_detail::GetBytes(j, "hash", v.Hash, kit::Base64::kStd);
}

void from_json(const nlohmann::json& j, WrappedNewsletterState& v) { Get(j, "type", v.Type); }

void from_json(const nlohmann::json& j, NewsletterText& v) {
  Get(j, "text", v.Text);
  Get(j, "id", v.ID);
  json_detail::GetMicroText(j, "update_time", v.UpdateTime);
}

void from_json(const nlohmann::json& j, NewsletterReactionSettings& v) { Get(j, "value", v.Value); }

void from_json(const nlohmann::json& j, NewsletterSettings& v) { Get(j, "reaction_codes", v.ReactionCodes); }

void from_json(const nlohmann::json& j, NewsletterThreadMetadata& v) {
  json_detail::GetSecondsText(j, "creation_time", v.CreationTime);
  Get(j, "invite", v.InviteCode);
  Get(j, "name", v.Name);
  Get(j, "description", v.Description);
  json_detail::GetIntText(j, "subscribers_count", v.SubscriberCount);
  Get(j, "verification", v.VerificationState);
  // Picture stays a null pointer when the member is absent or null, so readers must check it.
  // Preview below is a plain value and is merely left at its defaults.
  if (auto it = j.find("picture"); it != j.end() && !it->is_null()) {
    v.Picture = std::make_shared<const ProfilePictureInfo>(it->get<ProfilePictureInfo>());
  }
  Get(j, "preview", v.Preview);
  Get(j, "settings", v.Settings);
}

void from_json(const nlohmann::json& j, NewsletterViewerMetadata& v) {
  Get(j, "mute", v.Mute);
  Get(j, "role", v.Role);
}

void from_json(const nlohmann::json& j, NewsletterMetadata& v) {
  Get(j, "id", v.ID);
  Get(j, "state", v.State);
  Get(j, "thread_metadata", v.ThreadMeta);
  // As with the picture, no viewer metadata means a null pointer, not an empty record.
  if (auto it = j.find("viewer_metadata"); it != j.end() && !it->is_null()) {
    v.ViewerMeta = std::make_shared<const NewsletterViewerMetadata>(it->get<NewsletterViewerMetadata>());
  }
}

void from_json(const nlohmann::json& j, AllowedCredential& v) {
  json_detail::GetBytes(j, "id", v.ID, kit::Base64::kRawURL);
  Get(j, "type", v.Type);
  Get(j, "transports", v.Transports);
}

void from_json(const nlohmann::json& j, WebAuthnPublicKey& v) {
  json_detail::GetBytes(j, "challenge", v.Challenge, kit::Base64::kRawURL);
  Get(j, "timeout", v.Timeout);
  Get(j, "rpId", v.RelyingPartID);
  // Runs the AllowedCredential reader for each element; one bad id fails the whole set of options.
  Get(j, "allowCredentials", v.AllowCredentials);
  Get(j, "userVerification", v.UserVerification);
  if (auto it = j.find("extensions"); it != j.end() && !it->is_null()) {
    // dump() keeps JSON syntax, so a string value a is stored with its quotes as "a", and true as
    // true. key() throws unless the value is an object, so a non-empty array fails the record.
    for (auto e = it->begin(); e != it->end(); ++e) v.Extensions[e.key()] = e.value().dump();
  }
}

void from_json(const nlohmann::json& j, StickerPackItem& v) {
  json_detail::GetBytes(j, "media-key", v.MediaKey, kit::Base64::kStd);
  json_detail::GetBytes(j, "enc-file-hash", v.EncFileHash, kit::Base64::kStd);
  json_detail::GetBytes(j, "file-hash", v.FileHash, kit::Base64::kStd);
  Get(j, "direct-path", v.DirectPath);
  Get(j, "url", v.URL);
  // The size, like height and width, is a JSON number here; a number inside a string makes Get
  // throw.
  Get(j, "file-size", v.FileSize);
  Get(j, "mimetype", v.MimeType);
  Get(j, "height", v.Height);
  Get(j, "width", v.Width);
  Get(j, "emojis", v.Emojis);
  Get(j, "accessibility-text", v.AccessibilityText);
  Get(j, "handle", v.Handle);
  json_detail::GetBytes(j, "sticker-hash-without-meta", v.StickerHashWithoutMeta, kit::Base64::kStd);
  Get(j, "preview-webp-id", v.PreviewWebpID);
}

// Writes the same keys the reader above takes, so a new field belongs in both. Empty fields are
// written as well, not left out. nlohmann makes an object of the list only because every element
// is a pair starting with a string; one element of another shape would turn it all into an array.
void to_json(nlohmann::json& j, const StickerPackItem& v) {
  j = nlohmann::json{
      {"media-key", kit::Base64Encode(v.MediaKey)},
      {"enc-file-hash", kit::Base64Encode(v.EncFileHash)},
      {"file-hash", kit::Base64Encode(v.FileHash)},
      {"direct-path", v.DirectPath},
      {"url", v.URL},
      {"file-size", v.FileSize},
      {"mimetype", v.MimeType},
      {"height", v.Height},
      {"width", v.Width},
      {"emojis", v.Emojis},
      {"accessibility-text", v.AccessibilityText},
      {"handle", v.Handle},
      {"sticker-hash-without-meta", kit::Base64Encode(v.StickerHashWithoutMeta)},
      {"preview-webp-id", v.PreviewWebpID},
  };
}

}  // namespace chatlane::types
