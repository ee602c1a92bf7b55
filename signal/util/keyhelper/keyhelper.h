// Random identifiers and keys of the engine, each drawn from the given
// random source (the process's secure source by default). Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "kit/random.h"
#include "signal/ecc/keys.h"

namespace signal_protocol::keyhelper {

// Four random bytes, least significant first; every value, 0 included.
uint32_t GenerateRegistrationID(kit::RandomSource& rand = *kit::SecureRandom());
uint32_t GenerateSenderKeyID(kit::RandomSource& rand = *kit::SecureRandom());
// 32 random bytes.
std::string GenerateSenderKey(kit::RandomSource& rand = *kit::SecureRandom());
ecc::ECKeyPair GenerateSenderSigningKey(kit::RandomSource& rand = *kit::SecureRandom());

}  // namespace signal_protocol::keyhelper
