// The encrypted media file (media_format.md) as an upload makes it, the
// streaming sidecar of videos, and the URLs of uploads and deletions. The
// upload itself is a member of Media (media.h) and lives in upload.cpp.
//
// Thread safety: stateless.
//
// Library: chatlane_media.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "chatlane/media/download.h"
#include "chatlane/types/media.h"
#include "kit/result.h"

namespace chatlane::media {

// The result of an upload (chatlane/types/media.h).
using UploadResponse = types::UploadResponse;

inline constexpr size_t kMediaMACLength = 10;
inline constexpr size_t kSidecarWindow = 64 * 1024;

// The encrypted file of `plaintext` under the keys of `mediaKey` and
// `mediaType`: the AES-256-CBC ciphertext of the padded plaintext followed
// by the 10-byte MAC. One buffer holds it (no copy for the MAC).
kit::Result<std::string> EncryptMediaFile(std::string_view plaintext, const MediaKeys& keys);
// The same file made in the plaintext's own buffer: `file` holds the
// plaintext before and the encrypted file after (no second buffer when its
// capacity has room for the padding and the MAC).
kit::Error EncryptMediaFileInPlace(std::string& file, const MediaKeys& keys);

// Reads up to `n` bytes into `buf`; returns the count (0 at the end) or an
// error.
using MediaReader = std::function<kit::Result<size_t>(char* buf, size_t n)>;
// A reader over bytes in memory.
MediaReader ReaderOf(std::string_view data);

// One 10-byte MAC per 64 KiB window of the encrypted file.
kit::Result<std::string> makeStreamingSidecar(std::string_view iv, std::string_view macKey, const MediaReader& file);

// "https://HOST/mms/TYPE/TOKEN?auth=...&token=..." (keys in ascending
// order, form-encoded).
std::string UploadURL(std::string_view host, std::string_view prefix, std::string_view mms_type,
                      std::string_view fileEncSHA256, std::string_view auth);
// The deletion URL; `directPath` is already cut before its "?".
std::string DeleteURL(std::string_view host, std::string_view mms_type, std::string_view fileEncSHA256,
                      std::string_view auth, std::string_view directPath, std::string_view encHandle);
// The download URL of one host.
std::string DownloadURL(std::string_view host, std::string_view directPath, std::string_view fileEncSHA256,
                        std::string_view mms_type);

// application/x-www-form-urlencoded escaping of one key or value.
std::string FormEscape(std::string_view s);

}  // namespace chatlane::media
