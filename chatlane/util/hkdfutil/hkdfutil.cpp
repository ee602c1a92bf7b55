#include "chatlane/util/hkdfutil/hkdfutil.h"

#include "kit/crypto/crypto.h"

namespace chatlane::hkdfutil {

std::string SHA256(std::string_view key, std::string_view salt, std::string_view info, uint8_t length) {
  // At most 255 bytes: far below what HKDF-SHA256 can expand, so this
  // cannot fail (a failure would abort on reading the value).
  return kit::crypto::HkdfSha256(key, salt, info, length).value();
}

}  // namespace chatlane::hkdfutil
