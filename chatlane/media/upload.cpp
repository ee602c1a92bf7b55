/*
 * Encrypts media, posts it to a media host, deletes it there, and builds the URLs for these
 * requests and for downloads. Upload and UploadOwned both end in UploadFile, which hashes the
 * plaintext, encrypts the buffer in place, hashes the result and, for video, makes the sidecar
 * before rawUpload sends it. That order is fixed because one buffer holds first the plaintext and
 * then the encrypted file. The response struct is filled on the way: key, hashes and length
 * locally, the paths from the host's answer.
 */
#include "chatlane/media/upload.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "chatlane/core/errors.h"
#include "chatlane/media/media.h"
#include "chatlane/util/cbcutil/cbcutil.h"
#include "kit/crypto/crypto.h"
#include "kit/encoding.h"
#include "kit/format.h"

namespace chatlane::media {

kit::Result<std::string> EncryptMediaFile(std::string_view plaintext, const MediaKeys& keys) {
  std::string file;
  // Reserves for the largest padding, so that the in-place step need not reallocate. A 100-byte
  // plaintext becomes 112 bytes of ciphertext plus 10 of MAC, 122 in all, within the 126 reserved.
  file.reserve(plaintext.size() + kit::crypto::kAesBlockSize + kMediaMACLength);
  file.append(plaintext);
  TRY(EncryptMediaFileInPlace(file, keys));
  return file;
}

kit::Error EncryptMediaFileInPlace(std::string& file, const MediaKeys& keys) {
  // The cipher leaves room for the MAC after the ciphertext.
  TRY(cbcutil::EncryptInPlace(keys.cipherKey, keys.iv, file));
  // The MAC covers the IV followed by the ciphertext, so it must be computed before anything is
  // appended to the file. Only the first 10 of its 32 bytes are kept.
  kit::crypto::Sha256Digest mac = kit::crypto::HmacSha256(keys.macKey, {keys.iv, file});
  file.append(reinterpret_cast<const char*>(mac.data()), kMediaMACLength);
  return {};
}

MediaReader ReaderOf(std::string_view data) {
  // The position is shared, so copies of the returned function advance together instead of each
  // starting at zero. The data itself is only viewed and must outlive the reader.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t n) -> kit::Result<size_t> {
    size_t k = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

kit::Result<std::string> makeStreamingSidecar(std::string_view iv, std::string_view macKey, const MediaReader& file) {
  // Each window is authenticated together with the 16 bytes before it: the IV for the first
  // window, the tail of the previous window for later ones. A 100,000-byte file has windows of
  // 65,536 and 34,464 bytes and so gets a 20-byte sidecar.
  constexpr size_t kPrefix = 16;
  std::string buf(kPrefix + kSidecarWindow, '\0');
  std::memcpy(buf.data(), iv.data(), std::min(iv.size(), kPrefix));
  std::string sidecar;
  for (;;) {
    size_t got = 0;
    bool ended = false;
    // A reader may return fewer bytes than asked, so the window is filled in a loop; only a count
    // of 0 means the end. A file of exactly 65,536 bytes ends on a second, empty pass and gets one
    // MAC.
    while (got < kSidecarWindow) {
      auto n = file(buf.data() + kPrefix + got, kSidecarWindow - got);
      if (!n.ok()) return kit::Errorf("failed to read encrypted file for sidecar: %w", n.error());
      if (*n == 0) {
        ended = true;
        break;
      }
      got += *n;
    }
    // An empty last window gets no MAC of its own.
    if (got == 0 && !sidecar.empty()) return sidecar;
    // An empty file still comes here once and gets one MAC, over the prefix alone.
    kit::crypto::Sha256Digest mac = kit::crypto::HmacSha256(macKey, {std::string_view(buf.data(), kPrefix + got)});
    sidecar.append(reinterpret_cast<const char*>(mac.data()), kMediaMACLength);
    if (ended) return sidecar;
    // Reached only after a full window, so the last 16 bytes of the buffer are file data and
    // become the next window's prefix.
    std::memcpy(buf.data(), buf.data() + buf.size() - kPrefix, kPrefix);
  }
}

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The unsigned value is needed twice: isalnum is undefined for negative values, and a negative
    // shift result would index outside kHex. Escaping goes byte by byte, so a two-byte UTF-8
    // character such as C3 A9 becomes %C3%A9.
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string UploadURL(std::string_view host, std::string_view prefix, std::string_view mms_type,
                      std::string_view fileEncSHA256, std::string_view auth) {
  // The token appears twice in the URL: as it is in the path, and form-escaped in the query.
  std::string token = kit::Base64Encode(fileEncSHA256, kit::Base64::kURL);
  return kit::Sprintf("https://%s/%s/%s/%s?auth=%s&token=%s", host, prefix, mms_type, token, FormEscape(auth),
                      FormEscape(token));
}

std::string DeleteURL(std::string_view host, std::string_view mms_type, std::string_view fileEncSHA256,
                      std::string_view auth, std::string_view directPath, std::string_view encHandle) {
  std::string token = kit::Base64Encode(fileEncSHA256, kit::Base64::kURL);
  std::string query =
      "auth=" + FormEscape(auth) + "&d_md=" + FormEscape(kit::Base64Encode(directPath, kit::Base64::kRawURL));
  // An empty handle leaves the parameter out altogether. Its place between d_md and token keeps
  // the keys in ascending order.
  if (!encHandle.empty()) query += "&e_handle=" + FormEscape(encHandle);
  query += "&token=" + FormEscape(token);
  return kit::Sprintf("https://%s/mms/%s/%s?%s", host, mms_type, token, query);
}

std::string DownloadURL(std::string_view host, std::string_view directPath, std::string_view fileEncSHA256,
                        std::string_view mms_type) {
  // The path is joined straight to the host and the parameters start with "&", so directPath must
  // begin with "/" and already carry a query.
  return kit::Sprintf("https://%s%s&hash=%s&mms-type=%s&__wa-mms=", host, directPath,
                      kit::Base64Encode(fileEncSHA256, kit::Base64::kURL), mms_type);
}

// ---- Media ----

kit::Result<UploadResponse> Media::Upload(const kit::Context& ctx, std::string_view plaintext,
                                          const MediaType& app_info) {
  UploadResponse resp;
  if (kit::Error err = upload(ctx, plaintext, app_info, &resp)) return err;
  return resp;
}

kit::Result<UploadResponse> Media::UploadOwned(const kit::Context& ctx, std::string plaintext,
                                               const MediaType& app_info) {
  // The caller's string is moved down to UploadFile and encrypted in its own buffer, whereas
  // Upload has to copy its view first.
  UploadResponse resp;
  if (kit::Error err = UploadFile(ctx, std::move(plaintext), app_info, &resp)) return err;
  return resp;
}

kit::Error Media::upload(const kit::Context& ctx, std::string_view plaintext, const MediaType& app_info,
                         UploadResponse* resp) {
  std::string file;
  file.reserve(plaintext.size() + kit::crypto::kAesBlockSize + kMediaMACLength);
  file.append(plaintext);
  return UploadFile(ctx, std::move(file), app_info, resp);
}

kit::Error Media::UploadFile(const kit::Context& ctx, std::string file, const MediaType& app_info,
                             UploadResponse* resp) {
  // Length and first hash describe the plaintext, so both are taken before encryption overwrites
  // and lengthens the buffer.
  resp->FileLength = file.size();
  // A new random key for each upload. The cipher key, MAC key and IV come from it and the media
  // type, so the response must carry it for anyone who is to decrypt the file.
  resp->MediaKey = services_.Random().Bytes(32);
  kit::crypto::Sha256Digest plain_sum = kit::crypto::Sha256({file});
  resp->FileSHA256 = std::string(kit::crypto::View(plain_sum));
  MediaKeys keys = getMediaKeys(resp->MediaKey, app_info);
  // From here on the buffer holds the encrypted file.
  if (kit::Error err = EncryptMediaFileInPlace(file, keys)) return kit::Errorf("failed to encrypt file: %w", err);
  kit::crypto::Sha256Digest enc_sum = kit::crypto::Sha256({file});
  resp->FileEncSHA256 = std::string(kit::crypto::View(enc_sum));
  if (app_info == MediaTypeVideo) {
    // The reader runs over the finished file, so the trailing 10-byte MAC is part of the last
    // window.
    auto sidecar = makeStreamingSidecar(keys.iv, keys.macKey, ReaderOf(file));
    if (!sidecar.ok()) return sidecar.error();
    resp->StreamingSidecar = std::move(*sidecar);
  }
  return rawUpload(ctx, file, file.size(), resp->FileEncSHA256, app_info, false, resp);
}

kit::Error Media::rawUpload(const kit::Context& ctx, std::string_view encrypted, uint64_t length,
                            std::string_view fileEncSHA256, const MediaType& app_info, bool newsletter,
                            UploadResponse* resp) {
  auto conn = refreshMediaConn(ctx, false);
  if (!conn.ok()) return kit::Errorf("failed to refresh media connections: %w", conn.error());
  const auto& hosts = (*conn)->Hosts;
  if (hosts.empty()) return kit::Errorf("failed to upload media: %w", ErrNoMediaHosts);
  std::string prefix = "mms";
  std::string mms = mmsTypeByMediaType(app_info);
  std::string host = hosts.front().Hostname;
  // Messenger uses its own prefix, sends "audio" as "ptt" and takes the last host in the list
  // instead of the first.
  if (IsMessenger(settings_)) {
    prefix = "wa-msgr/mms";
    if (mms == "audio") mms = "ptt";
    host = hosts.back().Hostname;
  }
  // Applied after the Messenger changes, so it replaces their prefix but keeps their host and
  // type: "audio" becomes "newsletter-audio", or "newsletter-ptt" under Messenger.
  if (newsletter) {
    prefix = "newsletter";
    mms = "newsletter-" + mms;
  }
  HTTPRequest req;
  req.method = "POST";
  req.url = UploadURL(host, prefix, mms, fileEncSHA256, (*conn)->Auth);
  req.headers["Origin"] = std::string(kMediaOrigin);
  req.headers["Referer"] = std::string(kMediaOrigin) + "/";
  // A length beyond the data is cut to the data's size; a smaller one sends only the leading
  // bytes.
  req.body = encrypted.substr(0, std::min<uint64_t>(length, encrypted.size()));
  req.send_body = true;
  req.max_body = MaxAnswerSize;
  auto answer = DoHTTP(ctx, tls_, req);
  if (!answer.ok()) {
    if (kit::Is(answer.error(), ErrInvalidURLCharacters) || kit::Is(answer.error(), ErrMalformedURL)) {
      return kit::Errorf("failed to prepare request: %w", answer.error());
    }
    return kit::Errorf("failed to execute request: %w", answer.error());
  }
  if (answer->status != 200) return kit::Errorf("upload failed with status code %d", answer->status);
  // Both parsing and get<std::string>() throw, on malformed JSON and on a field that is not a
  // string. The catch turns either into an ordinary error.
  try {
    nlohmann::json j = nlohmann::json::parse(answer->body);
    if (!j.is_object()) return kit::Errorf("failed to parse upload response: %w", kit::NewError("not a JSON object"));
    auto take = [&](const char* key, std::string* into) {
      // A missing or null key leaves the target untouched, so the check after the block can see
      // that no path arrived.
      auto it = j.find(key);
      if (it != j.end() && !it->is_null()) *into = it->get<std::string>();
    };
    take("url", &resp->URL);
    take("direct_path", &resp->DirectPath);
    take("handle", &resp->Handle);
    take("object_id", &resp->ObjectID);
  } catch (const std::exception& e) {
    return kit::Errorf("failed to parse upload response: %w", kit::NewError(e.what()));
  }
  // A message without either could never be downloaded.
  if (resp->URL.empty() && resp->DirectPath.empty()) return ErrUploadNoPath;
  return {};
}

kit::Error Media::DeleteMedia(const kit::Context& ctx, const MediaType& app_info, std::string_view directPath,
                              std::string_view encHandle, std::string_view fileEncSHA256) {
  // Without a path there is nothing to address, and the call succeeds without any request.
  if (directPath.empty()) return {};
  auto conn = refreshMediaConn(ctx, false);
  if (!conn.ok()) return kit::Errorf("failed to refresh media connections: %w", conn.error());
  const auto& hosts = (*conn)->Hosts;
  if (hosts.empty()) return kit::Errorf("failed to delete media: %w", ErrNoMediaHosts);
  // Drops the query, so "/v/a?x=1" becomes "/v/a". A path that starts with "?" is left whole,
  // since cutting it would leave nothing.
  if (size_t q = directPath.find('?'); q != std::string_view::npos && q > 0) directPath = directPath.substr(0, q);
  HTTPRequest req;
  req.method = "DELETE";
  req.url = DeleteURL(hosts.front().Hostname, mmsTypeByMediaType(app_info), fileEncSHA256, (*conn)->Auth, directPath,
                      encHandle);
  req.headers["Origin"] = std::string(kMediaOrigin);
  req.headers["Referer"] = std::string(kMediaOrigin) + "/";
  // The nonce is sent only along with a handle, the same condition under which DeleteURL adds
  // e_handle.
  if (std::string nonce = CompanionMetaNonce(); !nonce.empty() && !encHandle.empty()) {
    req.headers["Companion_User_Secret"] = nonce;
  }
  req.max_body = MaxAnswerSize;
  auto answer = DoHTTP(ctx, tls_, req);
  if (!answer.ok()) {
    if (kit::Is(answer.error(), ErrInvalidURLCharacters) || kit::Is(answer.error(), ErrMalformedURL)) {
      return kit::Errorf("failed to prepare request: %w", answer.error());
    }
    return kit::Errorf("failed to execute request: %w", answer.error());
  }
  if (answer->status < 200 || answer->status > 299) {
    return kit::Errorf("media delete failed with status code %d", answer->status);
  }
  return {};
}

}  // namespace chatlane::media
