// Media: the client's media component. It owns the cached media
// connection and its lock, and runs uploads, deletions and downloads
// against the media hosts over HTTPS, plus the media retry notification.
// The Client keeps one and exposes its operations as thin façade methods
// (Upload, DeleteMedia, Download, DownloadMediaWithPath); the component
// sees the client core only through core::Services and the client's
// settings through `Settings`.
//
// Files: mediaconn.cpp (refreshMediaConn, queryMediaConn), upload.cpp
// (Upload, rawUpload, DeleteMedia), download.cpp (Download and its
// steps), mediaretry.cpp (the notification). The encrypted file layout is
// in media_format.md.
//
// Thread safety: every operation may be called from any task at once.
// `mediaConnLock_` guards the cache and is held across the one query that
// refills it, so concurrent callers that find the cache empty or expired
// wait for one query instead of sending several; it is never held during
// an HTTP transfer and no other lock is taken under it. Settings
// (MaxDownloadSize, Origin) are set before use.
//
// Library: chatlane_media.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "chatlane/binary/node.h"
#include "chatlane/core/services.h"
#include "chatlane/media/download.h"
#include "chatlane/media/media_http.h"
#include "chatlane/media/mediaconn.h"
#include "chatlane/media/upload.h"
#include "chatlane/socket/framesocket.h"
#include "chatlane/types/client_settings.h"
#include "chatlane/types/events/events.h"
#include "chatlane/types/jid.h"
#include "chatlane/util/log/log.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/random.h"
#include "kit/result.h"

namespace chatlane::media {

// The web client's origin (Origin and Referer headers of media requests).
inline constexpr std::string_view kMediaOrigin = "https://web.whatsapp.com";

// Download error texts of this build.
inline const kit::Error ErrNoMediaHosts = kit::NewError("media connection has no hosts");
inline const kit::Error ErrUploadNoPath = kit::NewError("upload response has neither url nor direct path");
inline const kit::Error ErrInvalidMediaPath = kit::NewError("media path holds a blank or a control character");

class Media {
 public:
  // `services` and `settings` outlive the component. Its waits run on the
  // services' clock, its media keys come from their random source (both
  // read at each use) and it logs to their logger's "Media" module. Of the
  // client's settings it reads, at each upload and download, the Messenger
  // mode (MessengerConfig) and the User-Agent of requests (UserAgent, or
  // MessengerConfig's; types/client_settings.h). `tls` is
  // the trust of media connections (the client's media HTTP client).
  Media(core::Services& services, const ClientSettings& settings, socket::HTTPClientConfig tls);
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;

  // The most bytes a download reads from a host.
  uint64_t MaxDownloadSize = uint64_t{512} << 20;
  // The most bytes of an upload or deletion answer.
  uint64_t MaxAnswerSize = uint64_t{1} << 20;

  // ---- Media connection (mediaconn.cpp) ----
  kit::Result<std::shared_ptr<const MediaConn>> refreshMediaConn(const kit::Context& ctx, bool force);
  kit::Result<std::shared_ptr<const MediaConn>> queryMediaConn(const kit::Context& ctx);

  // ---- Upload and deletion (upload.cpp) ----
  kit::Result<UploadResponse> Upload(const kit::Context& ctx, std::string_view plaintext, const MediaType& app_info);
  // As Upload, with the bytes handed over: the file is encrypted in their
  // buffer, so the upload holds the file once instead of twice (and the
  // bytes are gone afterwards).
  kit::Result<UploadResponse> UploadOwned(const kit::Context& ctx, std::string plaintext, const MediaType& app_info);
  // As Upload, but on failure the fields filled so far come back in *resp.
  kit::Error upload(const kit::Context& ctx, std::string_view plaintext, const MediaType& app_info,
                    UploadResponse* resp);
  // The upload of `file` (the plaintext), encrypted where it lies.
  kit::Error UploadFile(const kit::Context& ctx, std::string file, const MediaType& app_info, UploadResponse* resp);
  kit::Error rawUpload(const kit::Context& ctx, std::string_view encrypted, uint64_t length,
                       std::string_view fileEncSHA256, const MediaType& app_info, bool newsletter,
                       UploadResponse* resp);
  kit::Error DeleteMedia(const kit::Context& ctx, const MediaType& app_info, std::string_view directPath,
                         std::string_view encHandle, std::string_view fileEncSHA256);

  // ---- Download (download.cpp) ----
  // The plaintext (in *data) and an error. A plaintext that does not match
  // its hash comes back together with ErrInvalidMediaSHA256 (decrypted) or
  // ErrInvalidMediaUnencryptedSHA256 (plain file, also wrapped by the
  // last host's failure); it is not to be trusted, and the caller decides
  // whether to use it. Any other error leaves *data empty.
  kit::Error Download(const kit::Context& ctx, const DownloadableMessage& msg, std::string* data);
  kit::Error DownloadMediaWithPath(const kit::Context& ctx, std::string_view directPath,
                                   std::optional<std::string_view> enc_file_hash, bool keepMissingHash,
                                   std::optional<std::string_view> file_hash, std::string_view mediaKey,
                                   const MediaType& media_type, std::string_view mms_type, std::string* data);
  kit::Error downloadAndDecrypt(const kit::Context& ctx, const std::string& url, std::string_view mediaKey,
                                const MediaType& app_info, std::optional<std::string_view> enc_file_hash,
                                std::optional<std::string_view> file_hash, std::string* data);
  // The body without its MAC and the MAC.
  kit::Error downloadPossiblyEncryptedMediaWithRetries(const kit::Context& ctx, const std::string& url,
                                                       std::optional<std::string_view> enc_file_hash, std::string* file,
                                                       std::string* mac);
  kit::Error downloadEncryptedMedia(const kit::Context& ctx, const std::string& url, std::string_view enc_file_hash,
                                    std::string* file, std::string* mac);
  kit::Result<std::string> downloadMedia(const kit::Context& ctx, const std::string& url);

  // ---- Media retry (mediaretry.cpp) ----
  void handleMediaRetryNotification(const kit::Context& ctx, const binary::Node& node);

 private:
  kit::Result<HTTPResponse> doMediaDownloadRequest(const kit::Context& ctx, const std::string& url);

  // The device's companion meta nonce; empty when it has none.
  std::string CompanionMetaNonce();

  core::Services& services_;
  const ClientSettings& settings_;
  const socket::HTTPClientConfig tls_;
  std::shared_ptr<waLog::Logger> log_;

  std::mutex mediaConnLock_;
  std::shared_ptr<const MediaConn> mediaConnCache_;  // mediaConnLock_
};

}  // namespace chatlane::media
