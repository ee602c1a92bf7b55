/*
 * Feeds one bounded queue from two sides: the registered handler turns client events into items,
 * and an emitter task started by each QR event offers the codes one by one, waiting out each
 * code's display time. The sides share closed_, whose first setter decides how the queue ends;
 * mu_, under which items are sent and the queue is closed; and the pending ADV rotations, which
 * the handler queues and the emitter applies. The handler ends a channel through finish, with a
 * last item; the emitter ends it itself when codes, reader or context give out, and then also
 * disconnects.
 */
#include "chatlane/pairing/qrchan.h"

#include <utility>

#include "chatlane/connection/connection.h"
#include "chatlane/core/errors.h"
#include "chatlane/pairing/pairing.h"
#include "kit/select.h"

namespace chatlane::pairing {

namespace {

// Used for finish's items, which have an empty Code. An item with a code would print it here in
// full, keys included; LoggableCode is for those.
std::string ItemText(const QRChannelItem& item) {
  return kit::Sprintf("{Event:%s Error:%v Code:%s Timeout:%v}", item.Event, item.Error, item.Code, item.Timeout);
}

// A QR code as log lines show it: the reference alone. The fields after it
// carry the device's keys and the ADV secret that authenticates the pairing,
// which must not reach a log.
std::string LoggableCode(std::string_view code) {
  // "REF1,k1,k2" becomes "REF1,..."; a text without a comma is returned whole.
  size_t comma = code.find(',');
  if (comma == std::string_view::npos) return std::string(code);
  return std::string(code.substr(0, comma)) + ",...";
}

QRChannelItem EventItem(std::string_view event) { return QRChannelItem{std::string(event), {}, {}, {}, {}, {}}; }

}  // namespace

kit::Result<std::shared_ptr<kit::Chan<QRChannelItem>>> Pairing::GetQRChannel(const kit::Context& ctx) {
  // Both refusals come before the handler is added, so an error leaves nothing registered.
  if (connection_.IsConnected()) return ErrQRAfterConnect;
  if (!services_.OwnID().IsEmpty()) return ErrQRStoreContainsID;
  auto qrc = std::make_shared<qrChannel>(services_, connection_, handlers_, linking_, conn_.ExpectedDisconnect(), ctx);
  // The lambda's shared pointer keeps the channel alive for as long as the handler list holds the
  // handler.
  qrc->handlerID = handlers_.Add(EventHandlerWithSuccessStatus([qrc](const events::Event& evt) {
    qrc->handleEvent(evt);
    return true;
  }));
  return qrc->output;
}

qrChannel::qrChannel(core::Services& services, connection::Connection& connection, EventHandlerList& handlers,
                     Linking& linking, const kit::Event& expected_disconnect, kit::Context ctx)
    : services_(services),
      connection_(connection),
      handlers_(handlers),
      linking_(linking),
      expected_disconnect_(expected_disconnect),
      log_(services.Log().Sub("QRChannel")),
      ctx_(std::move(ctx)) {}

// Returns the previous value, so exactly one caller sees false, and that one ends the queue.
bool qrChannel::close() { return closed_.exchange(true); }

void qrChannel::RemoveHandlerAsync() {
  // Never from inside a dispatch: the handler list may be in use.
  uint32_t id = handlerID;
  // The task captures the list and the id, not the channel, so it does not depend on the channel
  // still existing.
  EventHandlerList* handlers = &handlers_;
  services_.Go("qr-remove-handler", [handlers, id](const kit::Context&) { handlers->Remove(id); });
}

void qrChannel::put(QRChannelItem item, bool last) {
  // The wait for room is bounded on the client's clock, so an application
  // that stopped reading cannot hold the dispatching task for good.
  auto [waitCtx, cancel] = kit::WithCancel(kit::Background());
  std::unique_ptr<kit::Timer> bound = services_.Clock()->AfterFunc(kQRFinalItemBound, cancel);
  kit::MutexLock lk(mu_);
  // Tests the queue, not closed_: finish sets closed_ before it puts its last item, which a test
  // of closed_ would drop.
  if (output->IsClosed()) return;
  if (kit::Error err = output->Send(waitCtx, item)) {
    log_->Warnf("Dropping QR channel item %s: the application did not take it (%v)", item.Event, err);
  }
  // Closes even when the item was dropped, so a reader still sees the end.
  if (last) output->Close();
  bound->Stop();
  cancel();
}

void qrChannel::finish(QRChannelItem item) {
  // Wakes the emitter before put, which may wait for room, so no further code is waited out
  // meanwhile.
  if (!stop_sent_.exchange(true)) stopQRs_.Set();
  if (close()) {
    log_->Debugf("Got status %+v, but channel is already closed", ItemText(item));
  } else {
    log_->Debugf("Closing channel with status %+v", ItemText(item));
    put(std::move(item), true);
  }
  RemoveHandlerAsync();
}

void qrChannel::CloseAndDisconnect() {
  {
    kit::MutexLock lk(mu_);
    output->Close();
  }
  RemoveHandlerAsync();
  connection_.Disconnect();
}

void qrChannel::handleEvent(const events::Event& evt) {
  if (closed_.load()) {
    log_->Debugf("Dropping event of type %s, channel is closed", EventTypeName(evt));
    return;
  }
  if (const auto* qr = events::Get<events::QR>(evt)) {
    log_->Debugf("Received QR code event, starting to emit codes to channel");
    std::vector<std::string> codes = qr->Codes;
    // Emission lasts as long as the codes are shown, so it runs as a task and the dispatch returns
    // at once.
    services_.Go("qr-emitter", [self = shared_from_this(), codes = std::move(codes)](const kit::Context&) mutable {
      self->emitQRs(std::move(codes));
    });
    return;
  }
  if (std::holds_alternative<events::Ptr<events::RotateADVSecret>>(evt)) {
    {
      kit::MutexLock lk(rotate_mu_);
      if (rotateAdv_.size() < 4) {
        rotateAdv_.push_back(std::get<events::Ptr<events::RotateADVSecret>>(evt));
        // Set under the lock that also guards Clear in emitQRs, so the event stays set while a
        // rotation is queued.
        rotate_pending_.Set();
        return;
      }
    }
    log_->Warnf("Rotate ADV channel didn't accept event");
    return;
  }
  if (events::Get<events::QRScannedWithoutMultidevice>(evt)) {
    log_->Debugf("QR code scanned without multidevice enabled");
    put(EventItem(kQREventScannedWithoutMultidevice), false);
    return;
  }
  if (std::holds_alternative<events::Ptr<events::PairPasskeyRequest>>(evt)) {
    QRChannelItem item = EventItem(kQREventPasskeyRequest);
    item.PasskeyRequest = std::get<events::Ptr<events::PairPasskeyRequest>>(evt);
    put(std::move(item), false);
    return;
  }
  if (std::holds_alternative<events::Ptr<events::PairPasskeyConfirmation>>(evt)) {
    const auto& conf = std::get<events::Ptr<events::PairPasskeyConfirmation>>(evt);
    if (conf->SkipHandoffUX) {
      log_->Debugf("Sending automatic passkey confirmation");
      kit::Error err = linking_.SendPasskeyConfirmation(ctx_);
      if (err) {
        QRChannelItem item = EventItem(kQREventError);
        item.Error = kit::Errorf("failed to send passkey confirmation automatically: %w", err);
        put(std::move(item), false);
      }
      return;
    }
    QRChannelItem item = EventItem(kQREventPasskeyConfirmation);
    item.PasskeyConfirmation = conf;
    put(std::move(item), false);
    return;
  }
  // Not final, unlike PairError below: both give an "error" item, but here the queue stays open.
  if (const auto* pe = events::Get<events::PairPasskeyError>(evt)) {
    QRChannelItem item = EventItem(kQREventError);
    item.Error = pe->Error;
    put(std::move(item), false);
    return;
  }
  if (events::Get<events::ClientOutdated>(evt)) return finish(EventItem(kQREventClientOutdated));
  if (events::Get<events::PairSuccess>(evt)) return finish(EventItem(kQREventSuccess));
  if (const auto* pe = events::Get<events::PairError>(evt)) {
    QRChannelItem item = EventItem(kQREventError);
    item.Error = pe->Error;
    return finish(std::move(item));
  }
  if (events::Get<events::Disconnected>(evt)) return finish(EventItem(kQREventTimeout));
  if (events::Get<events::Connected>(evt) || events::Get<events::ConnectFailure>(evt) ||
      events::Get<events::LoggedOut>(evt) || events::Get<events::TemporaryBan>(evt)) {
    return finish(EventItem(kQREventUnexpectedState));
  }
}

void qrChannel::emitQRs(std::vector<std::string> codes) {
  while (!codes.empty()) {
    if (closed_.load()) {
      log_->Debugf("QR code channel is closed, exiting QR emitter");
      return;
    }
    // Tests the codes left, not the position: a batch of six is shown for 60 + 5 * 20 = 160 s, a
    // batch of five for 5 * 20 = 100 s.
    const kit::Duration timeout = codes.size() == 6 ? kQRFirstCodeTimeout : kQRCodeTimeout;
    log_->Debugf("Emitting QR code %s", LoggableCode(codes.front()));
    bool accepted;
    {
      kit::MutexLock lk(mu_);
      // Does not wait for room: a full queue counts as an abandoned one, and the channel closes
      // without a final item.
      accepted = !output->IsClosed() &&
                 output->TrySend(QRChannelItem{std::string(kQREventCode), {}, codes.front(), timeout, {}, {}});
    }
    if (!accepted) {
      log_->Debugf("Output channel didn't accept code, exiting QR emitter");
      if (!close()) CloseAndDisconnect();
      return;
    }
    kit::Select sel(services_.Clock());
    const int stop = sel.Event(stopQRs_);
    const int expected = sel.Event(expected_disconnect_);
    const int rotate = sel.Event(rotate_pending_);
    const int done = sel.Context(ctx_);
    sel.Timer(timeout);
    const int which = sel.Wait();
    if (which == stop) {
      log_->Debugf("Got signal to stop QR emitter");
      return;
    }
    // Leaves closed_ unset, so a later event can still put the final item.
    if (which == expected) {
      log_->Debugf("Client is expected to disconnect, stopping QR emitter");
      return;
    }
    if (which == rotate) {
      events::Ptr<events::RotateADVSecret> r;
      {
        kit::MutexLock lk(rotate_mu_);
        if (!rotateAdv_.empty()) {
          // Takes one rotation per pass, oldest first. With A to B and B to C queued, the second
          // finds B only once the first is applied.
          r = rotateAdv_.front();
          rotateAdv_.pop_front();
        }
        if (rotateAdv_.empty()) rotate_pending_.Clear();
      }
      if (r) {
        log_->Debugf("Rotating ADV secrets in remaining QR codes");
        for (std::string& code : codes) {
          size_t at = code.find(r->OldSecret);
          // Searching for an empty secret would match at 0 and put the new one in front of the
          // code, hence the check.
          if (at != std::string::npos && !r->OldSecret.empty()) code.replace(at, r->OldSecret.size(), r->NewSecret);
        }
      }
      // Nothing is erased, so the code on display is sent again with the new secret and its full
      // time.
      continue;
    }
    if (which == done) {
      log_->Debugf("Context is done, stopping QR emitter");
      // Falls through to the erase; closed_ is set by now, so either the loop's first check or the
      // close() after the loop returns.
      if (!close()) CloseAndDisconnect();
    }
    codes.erase(codes.begin());
  }
  if (close()) {
    log_->Debugf("Ran out of QR codes, but channel is already closed");
    return;
  }
  log_->Debugf("Ran out of QR codes, closing channel with status %s and disconnecting client", kQREventTimeout);
  // closed_ is already set, so handleEvent drops whatever events the disconnect below brings, and
  // "timeout" stays the last item.
  put(EventItem(kQREventTimeout), true);
  RemoveHandlerAsync();
  connection_.Disconnect();
}

}  // namespace chatlane::pairing
