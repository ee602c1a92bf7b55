// Fuzzes the server certificate check with arbitrary decrypted chains: the
// first 32 bytes are taken as the decrypted static key, the rest as the
// chain. The check must never crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chatlane/connection/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view key = in.substr(0, 32);
  std::string_view chain = in.size() > 32 ? in.substr(32) : std::string_view();
  // Any 32 bytes serve as the root key: the signatures fail unless the
  // input was made for it, and every check before and after still runs.
  static const std::string root(32, '\x09');
  (void)chatlane::connection::verifyServerCert(chain, key, root, kit::Time::Unix(1700000000));
  return 0;
}
