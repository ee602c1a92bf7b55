/*
 * Fetches a media file from the media hosts, checks it and decrypts it when it is encrypted.
 * Download reads path, hashes and key from a message and passes them to DownloadMediaWithPath,
 * which tries the hosts of the media connection in turn. For each host, downloadAndDecrypt expands
 * the media key, gets the body through a retry loop, checks its MAC and decrypts it. Errors steer
 * the flow: one set is retried on the same host, another ends the whole download, and the rest
 * move on to the next host. The free functions hold no state between calls.
 */
#include "chatlane/media/download.h"

#include <openssl/crypto.h>
#include <time.h>

#include <array>
#include <cstring>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "chatlane/core/errors.h"
#include "chatlane/media/media.h"
#include "chatlane/types/passkey.h"
#include "chatlane/util/cbcutil/cbcutil.h"
#include "chatlane/util/hkdfutil/hkdfutil.h"
#include "kit/crypto/crypto.h"
#include "kit/encoding.h"
#include "kit/format.h"

namespace chatlane::media {

namespace {

struct MmsRow {
  const MediaType* type;
  std::string_view word;
};
// The rows point at the header's constants, so the key texts stay in one place and a lookup
// compares against the same text that the key expansion uses.
const std::array<MmsRow, 8> kMmsTypes{{
    {&MediaTypeImage, "image"},
    {&MediaTypeVideo, "video"},
    {&MediaTypeAudio, "audio"},
    {&MediaTypeDocument, "document"},
    {&MediaTypeHistory, "md-msg-hist"},
    {&MediaTypeAppState, "md-app-state"},
    {&MediaTypeStickerPack, "sticker-pack"},
    {&MediaTypeLinkThumbnail, "thumbnail-link"},
}};

struct NameRow {
  std::string_view name;
  const MediaType* type;
};
// Several names may share one type, as the three image rows do. No row yields
// MediaTypeLinkThumbnail, so a caller wanting that type must name it to DownloadMediaWithPath
// itself.
const std::array<NameRow, 9> kMessageTypes{{
    {"ImageMessage", &MediaTypeImage},
    {"AudioMessage", &MediaTypeAudio},
    {"VideoMessage", &MediaTypeVideo},
    {"DocumentMessage", &MediaTypeDocument},
    {"StickerMessage", &MediaTypeImage},
    {"StickerMetadata", &MediaTypeImage},
    {"StickerPackMessage", &MediaTypeStickerPack},
    {"HistorySyncNotification", &MediaTypeHistory},
    {"ExternalBlobReference", &MediaTypeAppState},
}};

}  // namespace

std::string mmsTypeByMediaType(std::string_view media_type) {
  for (const MmsRow& row : kMmsTypes) {
    if (*row.type == media_type) return std::string(row.word);
  }
  return {};
}

MediaType mediaTypeByMessageName(std::string_view name) {
  for (const NameRow& row : kMessageTypes) {
    if (row.name == name) return *row.type;
  }
  return {};
}

// One HKDF output of 112 bytes is cut in order: bytes 0-15 are the IV, 16-47 the cipher key, 48-79
// the MAC key and 80-111 ref_key. The media type is the info input, so the same media key gives
// different keys under another type, and a wrong type shows up as a MAC failure.
MediaKeys getMediaKeys(std::string_view mediaKey, std::string_view media_type) {
  std::string expanded = hkdfutil::SHA256(mediaKey, {}, media_type, 112);
  return MediaKeys{expanded.substr(0, 16), expanded.substr(16, 32), expanded.substr(48, 32), expanded.substr(80, 32)};
}

// Looks the field up by name at run time, so one class serves messages of different types. A name
// that is absent, repeated or not string-typed gives nullopt instead of reaching GetString, which
// must not be called on such a field.
std::optional<std::string> ProtoDownloadable::Field(std::string_view name) const {
  const google::protobuf::FieldDescriptor* f = msg_.GetDescriptor()->FindFieldByName(std::string(name));
  // CPPTYPE_STRING covers both string and bytes fields of a protobuf message.
  if (f == nullptr || f->is_repeated() || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
    return std::nullopt;
  }
  const google::protobuf::Reflection* r = msg_.GetReflection();
  // Unset and set-but-empty differ only for fields that track presence; a field without presence
  // comes back as an empty string, not nullopt.
  if (f->has_presence() && !r->HasField(msg_, f)) return std::nullopt;
  return r->GetString(msg_, f);
}

std::string ProtoDownloadable::GetDirectPath() const { return Field("directPath").value_or(""); }
std::optional<std::string> ProtoDownloadable::GetFileEncSHA256() const { return Field("fileEncSHA256"); }
std::string ProtoDownloadable::GetFileSHA256() const { return Field("fileSHA256").value_or(""); }
std::string ProtoDownloadable::GetMediaKey() const { return Field("mediaKey").value_or(""); }
MediaType ProtoDownloadable::GetMediaType() const { return mediaTypeByMessageName(msg_.GetDescriptor()->name()); }
std::string ProtoDownloadable::TypeName() const { return "*" + msg_.GetDescriptor()->full_name(); }

std::string StickerPackItemDownloadable::GetDirectPath() const { return item_.DirectPath; }
std::optional<std::string> StickerPackItemDownloadable::GetFileEncSHA256() const {
  // An empty hash must become nullopt: Download takes nullopt as a plain file, while a present but
  // empty hash would fail the 32-byte length check in downloadEncryptedMedia.
  if (item_.EncFileHash.empty()) return std::nullopt;
  return item_.EncFileHash;
}
std::string StickerPackItemDownloadable::GetFileSHA256() const { return item_.FileHash; }
std::string StickerPackItemDownloadable::GetMediaKey() const { return item_.MediaKey; }

MediaType GetMediaType(const DownloadableMessage& msg) { return msg.GetMediaType(); }

kit::Error validateMedia(std::string_view iv, std::string_view ciphertext, std::string_view macKey,
                         std::string_view mac) {
  kit::crypto::Sha256Digest want = kit::crypto::HmacSha256(macKey, {iv, ciphertext});
  // The MAC is the first kMediaMACLength bytes of the HMAC over the IV followed by the ciphertext.
  // The length test comes first, so the comparison does not read past a short mac.
  if (mac.size() != kMediaMACLength || CRYPTO_memcmp(want.data(), mac.data(), kMediaMACLength) != 0) {
    return ErrInvalidMediaHMAC;
  }
  return {};
}

bool shouldRetryMediaDownload(const kit::Error& err) {
  // Cancellation is tested before the network errors, so a cancelled transfer is not tried again
  // even if its error also matches a later test.
  if (!err || kit::Is(err, kit::ErrCanceled)) return false;
  if (kit::As<socket::NetError>(err) != nullptr) return true;
  if (err.text().starts_with("stream error:")) return true;
  if (const auto* h = kit::As<DownloadHTTPError>(err)) {
    int s = h->StatusCode;
    return s == 429 || s == 502 || s == 503 || s == 504;
  }
  return false;
}

std::optional<kit::Duration> ParseRetryAfter(std::string_view value, kit::Time now) {
  if (value.empty() || value.size() > 64) return std::nullopt;
  auto bound = [](kit::Duration d) {
    if (d < kit::Duration()) return kit::Duration();
    return d > kMaxRetryAfter ? kMaxRetryAfter : d;
  };
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::string text(value);
  struct tm tm {};
  // The date form counts only if the whole value is consumed; trailing text makes it fall through
  // to the digits test. timegm then reads the fields as UTC. A date 30 seconds after `now` gives
  // 30 s, one in the past gives 0.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end != nullptr && *end == '\0') {
    time_t at = timegm(&tm);
    return bound(kit::Time::Unix(at).Sub(now));
  }
  if (std::all_of(value.begin(), value.end(), ::isdigit)) {
    // Ten or more digits go straight to the cap, which keeps stoll and the multiplication within
    // range. A shorter value such as "120" is parsed and then bounded to 60 s.
    if (value.size() > 9) return kMaxRetryAfter;
    return bound(kit::kSecond * std::stoll(text));
  }
  return std::nullopt;
}

// ---- Media ----

kit::Error Media::Download(const kit::Context& ctx, const DownloadableMessage& msg, std::string* data) {
  data->clear();
  MediaType media_type = GetMediaType(msg);
  if (media_type.empty()) return kit::Errorf("%w %s", ErrUnknownMediaType, msg.TypeName());
  std::string directPath = msg.GetDirectPath();
  if (directPath.empty()) return ErrNoURLPresent;
  std::optional<std::string> enc_hash = msg.GetFileEncSHA256();
  std::string mediaKey = msg.GetMediaKey();
  // Without an encrypted-file hash the file is fetched and checked as plain.
  if (!enc_hash) mediaKey.clear();
  std::string file_hash = msg.GetFileSHA256();
  // These optional views point into the local strings file_hash and enc_hash, which must stay
  // alive until the call below returns.
  std::optional<std::string_view> file_hash_arg;
  if (!file_hash.empty()) file_hash_arg = file_hash;
  std::optional<std::string_view> enc_arg;
  if (enc_hash) enc_arg = *enc_hash;
  return DownloadMediaWithPath(ctx, directPath, enc_arg, false, file_hash_arg, mediaKey, media_type,
                               mmsTypeByMediaType(media_type), data);
}

kit::Error Media::DownloadMediaWithPath(const kit::Context& ctx, std::string_view directPath,
                                        std::optional<std::string_view> enc_file_hash, bool keepMissingHash,
                                        std::optional<std::string_view> file_hash, std::string_view mediaKey,
                                        const MediaType& media_type, std::string_view mms_type, std::string* data) {
  data->clear();
  static const std::string kZeroHash(32, '\0');
  // Unless the caller asks to keep a missing hash missing, 32 zero bytes stand in for it, so the
  // comparison still runs and reports a mismatch instead of passing an unchecked file.
  if (!keepMissingHash && (!file_hash || file_hash->empty())) file_hash = kZeroHash;
  if (!directPath.starts_with("/")) return kit::Errorf("media download path does not start with slash: %s", directPath);
  // The path goes into the request line as it is.
  if (HasUnsafeURLBytes(directPath)) return ErrInvalidMediaPath;
  auto conn = refreshMediaConn(ctx, false);
  if (!conn.ok()) return kit::Errorf("failed to refresh media connections: %w", conn.error());
  std::string mms = mms_type.empty() ? mmsTypeByMediaType(media_type) : std::string(mms_type);
  // `hosts` refers into the connection held by `conn`. That shared pointer keeps the list alive
  // through the loop, even if another task replaces the cached connection meanwhile.
  const auto& hosts = (*conn)->Hosts;
  if (hosts.empty()) return kit::Errorf("failed to download media: %w", ErrNoMediaHosts);
  std::string enc_token = enc_file_hash ? std::string(*enc_file_hash) : std::string();
  for (size_t i = 0; i < hosts.size(); i++) {
    std::string url = DownloadURL(hosts[i].Hostname, directPath, enc_token, mms);
    kit::Error err = downloadAndDecrypt(ctx, url, mediaKey, media_type, enc_file_hash, file_hash, data);
    // These outcomes end the search. ErrInvalidMediaSHA256 is among them because *data then holds
    // a decrypted file for the caller to judge; another host's attempt would clear it.
    if (!err || kit::Is(err, ErrInvalidMediaSHA256) || kit::Is(err, ErrMediaDownloadFailedWith403) ||
        kit::Is(err, ErrMediaDownloadFailedWith404) || kit::Is(err, ErrMediaDownloadFailedWith410) ||
        kit::Is(err, kit::ErrCanceled)) {
      return err;
    }
    if (i + 1 == hosts.size()) return kit::Errorf("failed to download media from last host: %w", err);
    log_->Warnf("Failed to download media: %s, trying with next host...", err);
  }
  return {};  // unreachable: the loop returns on its last host
}

kit::Error Media::downloadAndDecrypt(const kit::Context& ctx, const std::string& url, std::string_view mediaKey,
                                     const MediaType& app_info, std::optional<std::string_view> enc_file_hash,
                                     std::optional<std::string_view> file_hash, std::string* data) {
  // Cleared for each host, so a mismatched plain file from an earlier host does not survive a
  // later host's failure.
  data->clear();
  MediaKeys keys = getMediaKeys(mediaKey, app_info);
  std::string file, mac;
  if (kit::Error err = downloadPossiblyEncryptedMediaWithRetries(ctx, url, enc_file_hash, &file, &mac)) return err;
  // Any one sign of encryption is enough: a media key, a non-empty encrypted-file hash or a
  // split-off MAC. A media key without an encrypted-file hash therefore fails at the MAC check,
  // since the plain fetch leaves mac empty.
  bool encrypted = !mediaKey.empty() || (enc_file_hash && !enc_file_hash->empty()) || !mac.empty();
  if (encrypted) {
    // The MAC is checked before decryption, so altered ciphertext does not reach the cipher.
    // Decrypt takes over the buffer, after which `file` must not be used.
    if (kit::Error err = validateMedia(keys.iv, file, keys.macKey, mac)) return err;
    auto plain = cbcutil::Decrypt(keys.cipherKey, keys.iv, std::move(file));
    if (!plain.ok()) return kit::Errorf("failed to decrypt file: %w", plain.error());
    kit::crypto::Sha256Digest sum = kit::crypto::Sha256({*plain});
    const bool matches = file_hash && file_hash->size() == 32 && kit::crypto::View(sum) == *file_hash;
    // A plaintext that does not match its hash still comes back, with the
    // error: the caller decides whether to use it.
    *data = std::move(*plain);
    return matches ? kit::Error() : ErrInvalidMediaSHA256;
  }
  // Unlike the encrypted branch, where an absent hash counts as a mismatch, a plain file without a
  // hash passes.
  const bool matches =
      !file_hash || (file_hash->size() == 32 && kit::crypto::View(kit::crypto::Sha256({file})) == *file_hash);
  *data = std::move(file);
  return matches ? kit::Error() : ErrInvalidMediaUnencryptedSHA256;
}

kit::Error Media::downloadPossiblyEncryptedMediaWithRetries(const kit::Context& ctx, const std::string& url,
                                                            std::optional<std::string_view> enc_file_hash,
                                                            std::string* file, std::string* mac) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; attempt++) {
    file->clear();
    mac->clear();
    kit::Error err;
    if (enc_file_hash) {
      err = downloadEncryptedMedia(ctx, url, *enc_file_hash, file, mac);
    } else {
      auto body = downloadMedia(ctx, url);
      if (body.ok()) {
        *file = std::move(*body);
      } else {
        err = body.error();
      }
    }
    if (!err) return {};
    file->clear();
    mac->clear();
    // The last attempt returns its error without waiting. With no Retry-After the waits are 1, 2,
    // 3 and 4 seconds, 10 in all for five attempts.
    if (!shouldRetryMediaDownload(err) || attempt == kAttempts) return err;
    kit::Duration delay = kit::kSecond * attempt;
    if (const auto* h = kit::As<DownloadHTTPError>(err); h != nullptr && !h->RetryAfter.empty()) {
      // A usable Retry-After replaces the stepped delay, even with a shorter one; an unreadable
      // value leaves it as it was.
      if (auto d = ParseRetryAfter(h->RetryAfter, services_.Clock()->Now())) delay = *d;
    }
    log_->Warnf("Failed to download media due to network error: %v, retrying in %s...", err, delay.String());
    // If the wait itself fails, its error is returned in place of the download error, with file
    // and mac already empty.
    if (kit::Error e = services_.Clock()->Sleep(ctx, delay)) return e;
  }
}

kit::Error Media::downloadEncryptedMedia(const kit::Context& ctx, const std::string& url,
                                         std::string_view enc_file_hash, std::string* file, std::string* mac) {
  if (enc_file_hash.size() != 32)
    return kit::Errorf("invalid checksum length: expected 32, got %d", enc_file_hash.size());
  auto body = downloadMedia(ctx, url);
  if (!body.ok()) return body.error();
  // A body of exactly the MAC length is refused too: at least one byte of ciphertext must precede
  // the MAC.
  if (body->size() <= kMediaMACLength) return ErrFileTooShort;
  kit::crypto::Sha256Digest sum = kit::crypto::Sha256({*body});
  // A body whose hash is wrong is dropped here: nothing of it goes on.
  if (kit::crypto::View(sum) != enc_file_hash) return ErrInvalidMediaEncSHA256;
  // The hash above covers ciphertext and MAC together, so the split must come after it. With a
  // 1034-byte body, cut is 1024: the last 10 bytes are copied to mac before resize drops them.
  size_t cut = body->size() - kMediaMACLength;
  mac->assign(*body, cut, kMediaMACLength);
  body->resize(cut);
  *file = std::move(*body);
  return {};
}

kit::Result<std::string> Media::downloadMedia(const kit::Context& ctx, const std::string& url) {
  HTTPResponse resp = TRY(doMediaDownloadRequest(ctx, url));
  return std::move(resp.body);
}

kit::Result<HTTPResponse> Media::doMediaDownloadRequest(const kit::Context& ctx, const std::string& url) {
  HTTPRequest req;
  req.method = "GET";
  req.url = url;
  req.headers["Origin"] = std::string(kMediaOrigin);
  req.headers["Referer"] = std::string(kMediaOrigin) + "/";
  if (const std::string& ua = RequestUserAgent(settings_); !ua.empty()) req.headers["User-Agent"] = ua;
  req.max_body = MaxDownloadSize;
  auto resp = DoHTTP(ctx, tls_, req);
  if (!resp.ok()) {
    if (kit::Is(resp.error(), ErrInvalidURLCharacters) || kit::Is(resp.error(), ErrMalformedURL)) {
      return kit::Errorf("failed to prepare request: %w", resp.error());
    }
    return resp.error();
  }
  // Any status but 200 becomes an error carrying the status and the raw Retry-After text, which
  // the retry loop reads to decide whether and how long to wait.
  if (resp->status != 200) {
    DownloadHTTPError e{resp->status, {}};
    if (auto it = resp->headers.find("Retry-After"); it != resp->headers.end()) e.RetryAfter = it->second;
    return kit::MakeError(std::move(e));
  }
  return std::move(*resp);
}

}  // namespace chatlane::media
