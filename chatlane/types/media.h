// The records of the media operations that the Client's signatures name:
// the kind of a media file (MediaType), what a download reads of a message
// (DownloadableMessage) and what an upload returns (UploadResponse). The
// operations, the media types' table and the message views are in
// chatlane/media/ (download.h, upload.h, media.h), whose namespace has them
// under the same names.
//
// Thread safety: plain values and an interface; a DownloadableMessage is
// read by one download at a time unless its implementation says more.
//
// Library: chatlane_types (header only; it needs the standard library alone).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace chatlane::types {

// The HKDF info text of a kind of media ("WhatsApp Image Keys", ...).
using MediaType = std::string;

// What a download reads of a message. An absent encrypted-file hash
// (nullopt) differs from an empty one: the file is then fetched as plain.
class DownloadableMessage {
 public:
  virtual ~DownloadableMessage() = default;
  virtual std::string GetDirectPath() const = 0;
  virtual std::optional<std::string> GetFileEncSHA256() const = 0;
  virtual std::string GetFileSHA256() const = 0;
  virtual std::string GetMediaKey() const = 0;
  // The media type the message names itself (MediaTypeable); empty: none.
  virtual MediaType GetMediaType() const { return {}; }
  // The type name that errors print.
  virtual std::string TypeName() const = 0;
};

// The result of an upload; the caller copies it into the media message.
struct UploadResponse {
  std::string URL;               // JSON "url"
  std::string DirectPath;        // JSON "direct_path"
  std::string Handle;            // JSON "handle"
  std::string ObjectID;          // JSON "object_id"
  std::string MediaKey;          // 32 bytes
  std::string FileEncSHA256;     // 32
  std::string FileSHA256;        // 32
  uint64_t FileLength = 0;       // plaintext bytes
  std::string StreamingSidecar;  // video only
};

}  // namespace chatlane::types
