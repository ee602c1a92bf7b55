// One-time libsodium initialisation for the engine's primitives.
// Thread-safe: the first caller initialises, every later call is a load.
#pragma once

namespace signal_protocol::ecc {

// Initialises libsodium once; aborts when it cannot (no usable random source).
void EnsureSodium();

}  // namespace signal_protocol::ecc
