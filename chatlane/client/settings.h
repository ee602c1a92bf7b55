// The Client's configuration records (client.h): its settings, where the
// service is and what the client trusts and the Messenger endpoints (all in
// chatlane/types/client_settings.h, below the areas that read them), and
// the sources of time and randomness NewClient takes.
//
// Library: chatlane_client (linked as part of chatlane).
#pragma once

#include <memory>

#include "chatlane/types/client_settings.h"
#include "kit/clock.h"
#include "kit/random.h"

namespace chatlane {

// What NewClient takes besides the device and the logger: the sources of
// time and randomness. Null fields take the process-wide defaults.
struct ClientOptions {
  std::shared_ptr<kit::Clock> Clock;          // default: kit::RealClock()
  std::shared_ptr<kit::RandomSource> Random;  // default: kit::SecureRandom()
  std::shared_ptr<kit::Rng> Rng;              // default: kit::GlobalRng()
};

}  // namespace chatlane
