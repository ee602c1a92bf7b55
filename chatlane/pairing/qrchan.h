// QR channel: the events of a QR pairing as a queue of timed codes and one
// final item.
//
// Client::GetQRChannel (Pairing::GetQRChannel) registers an event handler
// and returns the queue
// (capacity 8). Each QR event's batch becomes one "code" item per code,
// shown for 60 s when it is the first of six and 20 s otherwise; a rotation
// of the ADV secret rewrites the codes not yet shown; the pairing's outcome
// ends the queue with one final item ("success", "timeout", "error",
// "err-client-outdated", "err-unexpected-state"), after which the queue is
// closed. When the codes run out, the application does not take a code, or
// the given context ends, the channel disconnects the client.
//
// Library: chatlane_pairing (linked as part of chatlane).
//
// Thread safety: the queue may be read from any task. The channel's handler
// runs on the client's dispatching tasks and never blocks on a full queue
// for longer than kQRFinalItemBound, so an application that stops reading
// cannot hold up the client.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chatlane/core/event_handlers.h"
#include "chatlane/core/services.h"
#include "chatlane/types/events/events.h"
#include "chatlane/util/log/log.h"
#include "kit/chan.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/error.h"
#include "kit/event.h"
#include "kit/mutex.h"

namespace chatlane {

// Event texts of QRChannelItem.
inline constexpr std::string_view kQREventCode = "code";
inline constexpr std::string_view kQREventSuccess = "success";
inline constexpr std::string_view kQREventTimeout = "timeout";
inline constexpr std::string_view kQREventError = "error";
inline constexpr std::string_view kQREventClientOutdated = "err-client-outdated";
inline constexpr std::string_view kQREventUnexpectedState = "err-unexpected-state";
inline constexpr std::string_view kQREventScannedWithoutMultidevice = "err-scanned-without-multidevice";
inline constexpr std::string_view kQREventPasskeyRequest = "passkey-request";
inline constexpr std::string_view kQREventPasskeyConfirmation = "passkey-confirmation";

// How long a code is shown: the first of a full batch of six longer.
inline constexpr kit::Duration kQRFirstCodeTimeout = 60 * kit::kSecond;
inline constexpr kit::Duration kQRCodeTimeout = 20 * kit::kSecond;
// How long (on the client's clock) the channel waits for room in a full
// queue for an item other than a code before it drops the item.
inline constexpr kit::Duration kQRFinalItemBound = 30 * kit::kSecond;

struct QRChannelItem {
  std::string Event;
  kit::Error Error;
  std::string Code;
  kit::Duration Timeout;
  events::Ptr<events::PairPasskeyRequest> PasskeyRequest;
  events::Ptr<events::PairPasskeyConfirmation> PasskeyConfirmation;
};

}  // namespace chatlane

namespace chatlane::pairing {

class Linking;

}  // namespace chatlane::pairing

namespace chatlane::connection {
class Connection;
}  // namespace chatlane::connection

namespace chatlane::pairing {

// The state of one channel; shared by the registered handler and the
// emitter tasks.
class qrChannel : public std::enable_shared_from_this<qrChannel> {
 public:
  // `services`, `connection` (which a timed-out or full channel ends),
  // `handlers` (the application's event handlers, with which the channel
  // registers), `linking` and `expected_disconnect` (the connection's) belong
  // to the client's pairing component or outlive it, and it outlives the
  // handler and the emitters: the client joins its tasks before it destroys
  // the component, and dispatches no event afterwards.
  qrChannel(core::Services& services, connection::Connection& connection, EventHandlerList& handlers, Linking& linking,
            const kit::Event& expected_disconnect, kit::Context ctx);

  void handleEvent(const events::Event& evt) EXCLUDES(mu_, rotate_mu_);
  void emitQRs(std::vector<std::string> codes) EXCLUDES(mu_, rotate_mu_);

  std::shared_ptr<kit::Chan<QRChannelItem>> output = std::make_shared<kit::Chan<QRChannelItem>>(8);
  uint32_t handlerID = 0;

 private:
  // Sets `closed`; true when it already was.
  bool close();
  // Puts an item unless the channel is closed, waiting for room up to
  // kQRFinalItemBound; with `last` the output is closed after it.
  void put(QRChannelItem item, bool last) EXCLUDES(mu_);
  void finish(QRChannelItem item) EXCLUDES(mu_);
  void RemoveHandlerAsync();
  void CloseAndDisconnect() EXCLUDES(mu_);

  // Serialises a put or TrySend with the closing of `output`; taken alone.
  kit::Mutex mu_;
  // The client calls the handler and runs the emitters in its task group,
  // which it joins before it is destroyed; plain references, so that no
  // task of the client ever holds (and might drop) the last reference to
  // it.
  core::Services& services_;
  connection::Connection& connection_;
  EventHandlerList& handlers_;
  Linking& linking_;
  const kit::Event& expected_disconnect_;
  std::shared_ptr<waLog::Logger> log_;
  kit::Context ctx_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> stop_sent_{false};
  kit::Event stopQRs_;
  // The ADV rotations not yet applied to the codes, at most 4; the lock is
  // taken alone.
  kit::Mutex rotate_mu_;
  std::deque<events::Ptr<events::RotateADVSecret>> rotateAdv_ GUARDED_BY(rotate_mu_);
  kit::Event rotate_pending_;
};

}  // namespace chatlane::pairing
