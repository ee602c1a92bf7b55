// Outgoing retry receipts and requests to the own phone.
//
// When an incoming message cannot be decrypted, the client asks the
// sender's device to encrypt it again with a retry receipt: the retry
// number, the registration ID and, from the second attempt on (or when the
// caller forces it), a full prekey bundle with the signed device identity,
// so that the sender can build a new session. At most 4 retry receipts go
// out per message ID. The counters live in memory, across reconnects; an
// entry that has not changed for a day is dropped (the sender no longer
// resends such an old message), so the map does not grow for ever.
//
// The client can also ask its own primary phone for the message (a
// placeholder-resend peer message): at once (`immediateRequestMessageFromPhone`),
// or 5 seconds after the first retry receipt when the option
// AutomaticMessageRerequestFromPhone is set (`delayedRequestMessageFromPhone`),
// unless a successful decryption of the message cancels it first
// (`cancelDelayedRequestFromPhone`). A Disconnect cancels every pending
// delayed request (`clearDelayedMessageRequests`). Delays read the client's
// clock, so tests drive them with a FakeClock.
//
// Library: chatlane_receive (linked as part of chatlane_core).
//
// Thread safety: every operation may be called from any task. The counter
// lock is held only for a counter update; the pending-request lock is
// never held while a request is sent or another lock is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "chatlane/binary/node.h"
#include "chatlane/store/device.h"
#include "chatlane/types/message.h"
#include "chatlane/util/log/log.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace chatlane::receive {

// The highest retry number sent for one message ID.
inline constexpr int64_t kMaxRetryReceipts = 4;
// The retry number from which the "keys" child is sent.
inline constexpr int64_t kRetryKeysFrom = 2;
// The delay of the automatic request to the own phone.
inline constexpr kit::Duration kPhoneRerequestDelay = 5 * kit::kSecond;
// A retry counter unchanged for this long is dropped.
inline constexpr kit::Duration kRetryCounterLifetime = 24 * kit::kHour;

// The client settings that retries read.
struct RetryOptions {
  bool AutomaticMessageRerequestFromPhone = false;
  bool SynchronousAck = false;
  // A Messenger configuration is set: delayed phone requests are neither
  // started nor cancelled.
  bool MessengerConfig = false;
};

// What the retry component sees of the client. The client implements it
// (retry_glue.cpp); tests may implement it directly.
class RetryCore {
 public:
  virtual ~RetryCore() = default;
  virtual kit::Error SendNode(const kit::Context& ctx, const binary::Node& node) = 0;
  // Starts work on a task of the client; the task's context ends when the
  // client closes.
  virtual void Go(std::function<void(const kit::Context& taskCtx)> task) = 0;
  virtual std::shared_ptr<kit::Clock> Clock() = 0;
  virtual std::shared_ptr<store::Device> Store() = 0;
  virtual waLog::Logger& Log() = 0;
  virtual RetryOptions RetrySettings() = 0;
  // The context that background work of the client derives from.
  virtual kit::Context BackgroundEventCtx() = 0;
  // The request to the own phone to resend message `id` of `sender` in
  // `chat`.
  virtual WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                                    const std::string& id) = 0;
  // Sends `msg` to the account's own devices as a peer message.
  virtual kit::Error SendPeerMessage(const kit::Context& ctx, const WAWebProtobufsE2E::Message& msg) = 0;
};

class Retrier {
 public:
  explicit Retrier(RetryCore& core) : core_(core) {}
  Retrier(const Retrier&) = delete;
  Retrier& operator=(const Retrier&) = delete;

  // Asks the sender of the undecryptable message `node` (parsed as `info`)
  // to send it again. `forceIncludeIdentity` attaches the keys already to
  // the first receipt. Every outcome is logged.
  void sendRetryReceipt(const kit::Context& ctx, const binary::Node& node, const types::MessageInfo& info,
                        bool forceIncludeIdentity);
  // Sends the placeholder-resend request for `info` to the own phone now.
  void immediateRequestMessageFromPhone(const kit::Context& ctx, const types::MessageInfo& info);
  // Waits 5 seconds on the calling task, then sends the request unless it
  // was cancelled; at most one such wait per message ID. Does nothing unless
  // AutomaticMessageRerequestFromPhone is set and no Messenger configuration is.
  // The wait also ends early when `stop` ends (the client closing).
  void delayedRequestMessageFromPhone(const types::MessageInfo& info, const kit::Context& stop = kit::Background());
  // Cancels the pending delayed request of message `id`, if any (same
  // option gate as the delayed request).
  void cancelDelayedRequestFromPhone(const std::string& id);
  // Cancels every pending delayed request, whatever the options.
  void clearDelayedMessageRequests();

  // For tests: the counter of message `id` (0 when none), and the number of
  // counters and of pending delayed requests.
  int64_t retryCounter(const std::string& id);
  size_t retryCounters();
  size_t pendingPhoneRerequestCount();

 private:
  struct Counter {
    int64_t count = 0;
    kit::Time updated;
  };
  // Adds one to the counter of `id` (or starts it after `senderCount`) and
  // returns the new retry number; drops day-old counters on the way.
  int64_t nextRetryNumber(const std::string& id, int64_t senderCount);
  kit::Result<binary::Node> retryKeys(const kit::Context& ctx, store::Device& device, bool* degraded);

  RetryCore& core_;

  std::mutex messageRetriesLock;
  std::unordered_map<std::string, Counter> messageRetries;  // under messageRetriesLock
  kit::Time lastRetryPrune_;                                // under messageRetriesLock

  std::shared_mutex pendingPhoneRerequestsLock;
  std::unordered_map<std::string, kit::CancelFunc> pendingPhoneRerequests;  // under pendingPhoneRerequestsLock
};

}  // namespace chatlane::receive
