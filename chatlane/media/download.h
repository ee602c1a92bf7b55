// Media kinds, their key expansion, and what a download needs to know of a
// message. The download itself is a member of Media (media.h) and lives
// in download.cpp with the helpers declared here.
//
// Thread safety: the tables are built once and only read; every function
// here is stateless.
//
// Library: chatlane_media.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chatlane/types/media.h"
#include "kit/duration.h"
#include "kit/error.h"
#include "kit/result.h"
#include "kit/time.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace chatlane::types {
struct StickerPackItem;
}  // namespace chatlane::types

namespace chatlane::media {

// The HKDF info text of a kind of media (chatlane/types/media.h).
using MediaType = types::MediaType;

inline const MediaType MediaTypeImage = "WhatsApp Image Keys";
inline const MediaType MediaTypeVideo = "WhatsApp Video Keys";
inline const MediaType MediaTypeAudio = "WhatsApp Audio Keys";
inline const MediaType MediaTypeDocument = "WhatsApp Document Keys";
inline const MediaType MediaTypeHistory = "WhatsApp History Keys";
inline const MediaType MediaTypeAppState = "WhatsApp App State Keys";
inline const MediaType MediaTypeStickerPack = "WhatsApp Sticker Pack Keys";
inline const MediaType MediaTypeLinkThumbnail = "WhatsApp Link Thumbnail Keys";

// The mms type word of a media type in upload, deletion and download
// URLs; empty for a type outside the table.
std::string mmsTypeByMediaType(std::string_view media_type);
// The media type of a media-bearing message, by its protobuf short name;
// empty when the name is not in the table.
MediaType mediaTypeByMessageName(std::string_view name);

// The keys of one media file, expanded from its 32-byte media key.
struct MediaKeys {
  std::string iv;         // 16 bytes
  std::string cipherKey;  // 32
  std::string macKey;     // 32
  std::string ref_key;    // 32, unused
};
MediaKeys getMediaKeys(std::string_view mediaKey, std::string_view media_type);

// What a download reads of a message (chatlane/types/media.h).
using DownloadableMessage = types::DownloadableMessage;

// A generated protobuf media message (HistorySyncNotification,
// ExternalBlobReference, DocumentMessage, ...) read through reflection:
// the fields "directPath", "fileEncSHA256", "fileSHA256" and "mediaKey".
// The message must outlive the view.
class ProtoDownloadable : public DownloadableMessage {
 public:
  explicit ProtoDownloadable(const google::protobuf::Message& msg) : msg_(msg) {}
  std::string GetDirectPath() const override;
  std::optional<std::string> GetFileEncSHA256() const override;
  std::string GetFileSHA256() const override;
  std::string GetMediaKey() const override;
  MediaType GetMediaType() const override;
  std::string TypeName() const override;

 private:
  std::optional<std::string> Field(std::string_view name) const;
  const google::protobuf::Message& msg_;
};

// One item of a sticker pack; always an image.
class StickerPackItemDownloadable : public DownloadableMessage {
 public:
  explicit StickerPackItemDownloadable(const types::StickerPackItem& item) : item_(item) {}
  std::string GetDirectPath() const override;
  std::optional<std::string> GetFileEncSHA256() const override;
  std::string GetFileSHA256() const override;
  std::string GetMediaKey() const override;
  MediaType GetMediaType() const override { return MediaTypeImage; }
  std::string TypeName() const override { return "*types.StickerPackItem"; }

 private:
  const types::StickerPackItem& item_;
};

// The media type of a message; empty when unknown.
MediaType GetMediaType(const DownloadableMessage& msg);

// Checks the 10-byte MAC of an encrypted file in constant time:
// ErrInvalidMediaHMAC on a mismatch.
kit::Error validateMedia(std::string_view iv, std::string_view ciphertext, std::string_view macKey,
                         std::string_view mac);

// Whether a failed download attempt is worth another one.
bool shouldRetryMediaDownload(const kit::Error& err);

// The longest a Retry-After header may make a download wait.
inline constexpr kit::Duration kMaxRetryAfter = 60 * kit::kSecond;
// The delay a Retry-After value asks for, measured from `now` for an HTTP
// date, bounded to [0, kMaxRetryAfter]; nullopt when the value is neither
// an IMF-fixdate nor a whole number of seconds.
std::optional<kit::Duration> ParseRetryAfter(std::string_view value, kit::Time now);

}  // namespace chatlane::media
