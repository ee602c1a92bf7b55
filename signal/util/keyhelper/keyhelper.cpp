/*
 * Draws identifiers and keys from the random source it is handed and keeps no state of its own.
 */
#include "signal/util/keyhelper/keyhelper.h"

namespace signal_protocol::keyhelper {

uint32_t GenerateRegistrationID(kit::RandomSource& rand) {
  uint8_t b[4];
  rand.Fill(b);
  // Each byte is widened before its shift, because a promoted int could not hold b[3] << 24 for
  // large bytes.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

uint32_t GenerateSenderKeyID(kit::RandomSource& rand) { return GenerateRegistrationID(rand); }

std::string GenerateSenderKey(kit::RandomSource& rand) { return rand.Bytes(32); }

ecc::ECKeyPair GenerateSenderSigningKey(kit::RandomSource& rand) { return ecc::GenerateKeyPair(rand); }

}  // namespace signal_protocol::keyhelper
