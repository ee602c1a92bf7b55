// The Client's status in one record below the areas: the login's
// bookkeeping and whether the prekeys went up, written by the areas'
// components and read by the application. The Client is one (it derives
// from ClientStatus, so the application reads them as the Client's fields,
// client/client.h); the components that write them are given a reference
// to it.
//
// Thread safety: every field may be read and written from any task.
//
// Library: header only (chatlane_types).
#pragma once

#include <atomic>

#include "kit/event.h"
#include "kit/shared_time.h"

namespace chatlane {

struct ClientStatus {
  // Time of the last completed login; written by the login handler, read
  // from any task.
  kit::SharedTime LastSuccessfulConnect;
  // Reconnect attempts since the last login; the next delay is this count
  // times 2 s.
  std::atomic<int> AutoReconnectErrors{0};
  // Set once a prekey upload completed.
  kit::Event PreKeysUploaded;
};

}  // namespace chatlane
