// DebugRing: the records of the last kDebugRing incoming message events,
// oldest first, for GET "/v1/debug/events".
//
// Thread safety: every operation may be called from any thread at once;
// `mu_` guards the ring and is held only to change or copy it (a leaf of
// the gateway's lock order).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chatlane/types/events/events.h"
#include "kit/clock.h"
#include "kit/mutex.h"

namespace chatrelay {

// The debug record of one incoming message event.
struct MessageDebug {
  std::string At;
  std::string Chat;
  std::string Sender;
  std::string SenderAlt;
  std::string RecipientAlt;
  bool IsFromMe = false;
  bool IsGroup = false;
  std::string Edit;
  std::string Type;
  int64_t TextLen = 0;
  bool Quoted = false;
  bool Enqueued = false;
};

class DebugRing {
 public:
  explicit DebugRing(std::shared_ptr<kit::Clock> clock) : clock_(std::move(clock)) {}

  // Appends the record of `event` (nothing for none), dropping the oldest
  // beyond the ring's size; the handle that markMessageDebug takes.
  std::optional<uint64_t> recordMessageDebug(const chatlane::events::Message* event) EXCLUDES(mu_);
  // Flags the record of `handle`, while it is still in the ring.
  void markMessageDebug(std::optional<uint64_t> handle, bool enqueued) EXCLUDES(mu_);
  std::vector<MessageDebug> Events() EXCLUDES(mu_);

 private:
  struct Slot {
    uint64_t seq;  // one more than the slot's before it
    MessageDebug record;
  };

  const std::shared_ptr<kit::Clock> clock_;
  kit::Mutex mu_;
  std::deque<Slot> events_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace chatrelay
