/*
 * Runs sodium_init from a function-local static initialiser, so concurrent first callers wait for
 * one run and later calls skip it.
 */
#include "signal/ecc/sodium_init.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace signal_protocol::ecc {

void EnsureSodium() {
  static const bool kInitialised = [] {
    if (sodium_init() < 0) {
      std::fputs("fatal: libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)kInitialised;
}

}  // namespace signal_protocol::ecc
