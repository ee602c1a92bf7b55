// WebAuthn request options of a passkey pairing notification, and one item
// of a sticker pack, both read from JSON.
//
// Library: chatlane_types. Plain values; built by one thread, then only read.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace chatlane::types {

struct AllowedCredential {
  std::string ID;                       // "id", URL-safe base64 without padding
  std::string Type;                     // "type"
  std::vector<std::string> Transports;  // "transports"
};

struct WebAuthnPublicKey {
  std::string Challenge;                            // "challenge", URL-safe base64 without padding
  int64_t Timeout = 0;                              // "timeout"
  std::string RelyingPartID;                        // "rpId"
  std::vector<AllowedCredential> AllowCredentials;  // "allowCredentials"
  std::string UserVerification;                     // "userVerification"
  // "extensions": each member's JSON value, kept as its JSON text.
  std::map<std::string, std::string> Extensions;
};

// One item of a sticker pack; bytes are standard base64 in JSON.
struct StickerPackItem {
  std::string MediaKey;                // "media-key"
  std::string EncFileHash;             // "enc-file-hash"
  std::string FileHash;                // "file-hash"
  std::string DirectPath;              // "direct-path"
  std::string URL;                     // "url"
  int64_t FileSize = 0;                // "file-size"
  std::string MimeType;                // "mimetype"
  int64_t Height = 0;                  // "height"
  int64_t Width = 0;                   // "width"
  std::vector<std::string> Emojis;     // "emojis"
  std::string AccessibilityText;       // "accessibility-text"
  std::string Handle;                  // "handle"
  std::string StickerHashWithoutMeta;  // "sticker-hash-without-meta"
  std::string PreviewWebpID;           // "preview-webp-id"
};

void from_json(const nlohmann::json& j, AllowedCredential& v);
void from_json(const nlohmann::json& j, WebAuthnPublicKey& v);
void from_json(const nlohmann::json& j, StickerPackItem& v);
void to_json(nlohmann::json& j, const StickerPackItem& v);

}  // namespace chatlane::types
