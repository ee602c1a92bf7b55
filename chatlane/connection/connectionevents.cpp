// The login outcome and the stream stanzas: `success` (with the post-login
// steps), `failure`, `stream:error` and `ib`; the passive/active request and
// the unified-session telemetry node.
//
// Every outcome is decided here: which event the application receives,
// whether the local session is deleted, and whether the coming disconnect
// counts as expected (then the connection layer neither reports it nor
// reconnects).
//
// Thread safety: the four handlers run on the connection's stanza task, one
// stanza at a time. Events other than ManualLoginReconnect and the offline
// sync events leave from short tasks. The connection state's `isLoggedIn`,
// `paired`, `forceAutoReconnect` and `serverTimeOffset` are atomics read
// elsewhere; a success stanza sets `isLoggedIn` under the socket lock, for
// the current connection alone, and a stream error or a login failure of a
// connection that another one has followed leaves it (and the rest of the
// state) alone. The unified-session time has a lock of its own.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "chatlane/binary/attrs.h"
#include "chatlane/connection/connection.h"
#include "chatlane/core/errors.h"
#include "chatlane/queries/tctoken.h"
#include "chatlane/receive/message.h"
#include "chatlane/send/prekeys.h"
#include "chatlane/store/records.h"
#include "kit/format.h"

namespace chatlane::connection {

namespace {

constexpr int64_t kUnifiedSessionWeekMs = 7LL * 24 * 3600 * 1000;
constexpr kit::Duration kUnifiedSessionShift = 3 * 24 * kit::kHour;
constexpr int64_t kMinPreKeyCount = 5;

// Seconds rounded to the nearest whole second, halves away from zero.
int64_t RoundToSecond(kit::Duration d) {
  const int64_t ns = d / kit::kNanosecond;
  const int64_t s = ns / 1000000000;
  const int64_t rem = ns % 1000000000;
  if (rem >= 500000000) return s + 1;
  if (rem <= -500000000) return s - 1;
  return s;
}

// Which connection a stanza came in on, against the current socket (read
// under the socket lock). A handler may run after its connection ended: the
// handler-queue loop leaves a running handler behind when the connection
// closes, and handles a stream error still queued then. A context without
// the socket (a connection installed by other means) counts as the
// current connection's.
enum class StanzaConnection {
  kCurrent,  // the current connection's
  kEnded,    // no connection is current: the stanza's ended, none followed yet
  kEarlier,  // a connection that ended, and a newer one is current
};

StanzaConnection StanzaConnectionOf(const kit::Context& ctx, const std::shared_ptr<ClientSocket>& current) {
  if (!current) return StanzaConnection::kEnded;
  const std::weak_ptr<ClientSocket>* from = ctx.Value<StanzaSocketKey>();
  if (from == nullptr || from->lock() == current) return StanzaConnection::kCurrent;
  return StanzaConnection::kEarlier;
}

}  // namespace

std::string Connection::getUnifiedSessionID() {
  const kit::Time now =
      services_.Clock()->Now().Add(kit::kSecond * state_.serverTimeOffset.load()).Add(kUnifiedSessionShift);
  int64_t ms = now.UnixMilli() % kUnifiedSessionWeekMs;
  if (ms < 0) ms += kUnifiedSessionWeekMs;
  return kit::Sprintf("%d", ms);
}

void Connection::sendUnifiedSession(bool rate_limited) {
  {
    // Records this send unless `rate_limited` and the last one was less
    // than the interval ago.
    const kit::Time now = services_.Clock()->Now();
    const kit::Duration interval = settings_.UnifiedSessionInterval;
    kit::MutexLock lk(unified_session_mu_);
    if (rate_limited && !lastUnifiedSessionSend_.IsZero() && now.Sub(lastUnifiedSessionSend_) < interval) {
      return;
    }
    lastUnifiedSessionSend_ = now;
  }
  binary::Node node{
      "ib", {}, binary::Nodes{binary::Node{"unified_session", {{"id", binary::Value(getUnifiedSessionID())}}, {}}}};
  if (kit::Error err = services_.SendNode(services_.BackgroundContext(), node)) {
    services_.Log().Debugf("Failed to send unified_session telemetry: %v", err);
  }
}

kit::Time Connection::LastUnifiedSessionSend() const {
  kit::MutexLock lk(unified_session_mu_);
  return lastUnifiedSessionSend_;
}

void Connection::SetLastUnifiedSessionSend(kit::Time t) {
  kit::MutexLock lk(unified_session_mu_);
  lastUnifiedSessionSend_ = t;
}

kit::Error Connection::SetPassive(const kit::Context& ctx, bool passive) {
  InfoQuery q;
  q.Namespace = "passive";
  q.Type = kIQSet;
  q.To = ServerJID;
  q.Content = binary::Nodes{binary::Node{passive ? "passive" : "active", {}, {}}};
  auto reply = services_.SendIQ(ctx, std::move(q));
  return reply.ok() ? kit::Error() : reply.error();
}

void Connection::handleStreamError(const kit::Context& ctx, const NodePtr& node) {
  waLog::Logger& log = services_.Log();
  // A stream error ends the login of its own connection, also of one that
  // has just ended (its error still decides what follows), never a newer
  // one's: that one's requests, login and reconnects are not the old
  // stream's. Decided and cleared under the socket lock, which installing
  // a socket takes.
  if (!EndLoginOfStanzaConnection(ctx)) {
    log.Warnf("Ignoring stream error of an earlier connection: %s", *node);
    return;
  }
  transport_.clearResponseWaiters(node);
  std::string code;
  if (const binary::Value* v = node->Attrs.Find("code"); v != nullptr && v->Text() != nullptr) {
    code = std::string(v->Text()->view());
  }
  std::string conflict_type;
  if (auto [conflict, ok] = node->GetOptionalChildByTag("conflict"); ok) {
    conflict_type = conflict->AttrGetter().OptionalString("type");
  }

  if (code == "515" && settings_.DisableLoginAutoReconnect) {
    log.Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
    DispatchEvent(events::MakeEvent(events::ManualLoginReconnect{}));
  } else if (code == "515") {
    log.Infof("Got 515 code, reconnecting...");
    // The reconnect is the stream error's connection's: a Disconnect since
    // that connection was installed (the application's, or the reconnect
    // of an earlier 515 of it) stands. A handler called without the key
    // (only tests call handlers directly) counts from now.
    const uint64_t* installed_at = ctx.Value<StanzaDisconnectsKey>();
    const uint64_t disconnects = installed_at != nullptr ? *installed_at : state_.LockShared()->disconnects;
    services_.Go("login reconnect",
                 [this, ctx, disconnects](const kit::Context&) { LoginReconnect(ctx, disconnects); });
  } else if (code == "401" && conflict_type == "device_removed") {
    log.Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    state_.ExpectDisconnect();
    GoDispatchEvent(events::MakeEvent(events::LoggedOut{false, events::ConnectFailureLoggedOut}));
    if (kit::Error err = services_.Store()->Delete(ctx)) {
      log.Warnf("Failed to delete store after device_removed error: %v", err);
    }
  } else if (conflict_type == "replaced") {
    log.Infof("Got replaced stream error, sending StreamReplaced event");
    state_.ExpectDisconnect();
    GoDispatchEvent(events::MakeEvent(events::StreamReplaced{}));
  } else if (code == "503") {
    log.Warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if (settings_.RefreshCAT && (code == "414" || code == "413")) {
    log.Infof("Got %s stream error, refreshing CAT before reconnecting...", code);
    BeginCATRefresh();
    RefreshCAT(ctx);
    EndCATRefresh();
  } else {
    log.Errorf("Unknown stream error: %s", *node);
    GoDispatchEvent(events::MakeEvent(events::StreamError{code, node}));
  }
}

void Connection::RefreshCAT(const kit::Context& ctx) {
  if (kit::Error err = settings_.RefreshCAT(ctx)) {
    services_.Log().Errorf("Failed to refresh CAT: %v", err);
    state_.ExpectDisconnect();
    GoDispatchEvent(events::MakeEvent(events::CATRefreshError{err}));
  }
}

void Connection::handleIB(const kit::Context&, const NodePtr& node) {
  for (const binary::Node& child : node->GetChildren()) {
    if (child.Tag == "downgrade_webclient") {
      GoDispatchEvent(events::MakeEvent(events::QRScannedWithoutMultidevice{}));
    } else if (child.Tag == "offline_preview") {
      binary::AttrUtility ag = child.AttrGetter();
      events::OfflineSyncPreview evt;
      evt.Total = ag.OptionalInt("count");
      evt.AppDataChanges = ag.OptionalInt("appdata");
      evt.Messages = ag.OptionalInt("message");
      evt.Notifications = ag.OptionalInt("notification");
      evt.Receipts = ag.OptionalInt("receipt");
      DispatchEvent(events::MakeEvent(evt));
    } else if (child.Tag == "offline") {
      DispatchEvent(events::MakeEvent(events::OfflineSyncCompleted{child.AttrGetter().OptionalInt("count")}));
    }
  }
}

bool Connection::EndLoginOfStanzaConnection(const kit::Context& ctx) {
  auto held = state_.LockShared();
  if (StanzaConnectionOf(ctx, held->socket) == StanzaConnection::kEarlier) return false;
  state_.isLoggedIn = false;
  return true;
}

void Connection::handleConnectFailure(const kit::Context& ctx, const NodePtr& node) {
  waLog::Logger& log = services_.Log();
  // A refused login is no login, whatever an earlier connection achieved;
  // a refusal of an earlier connection says nothing about the current one.
  if (!EndLoginOfStanzaConnection(ctx)) {
    log.Warnf("Ignoring connect failure of an earlier connection: %s", *node);
    return;
  }
  binary::AttrUtility ag = node->AttrGetter();
  const events::ConnectFailureReason reason{static_cast<int>(ag.OptionalInt("reason"))};
  const std::string message = ag.OptionalString("message");
  const int code = reason.Code;
  const bool server_side = code == 500 || code == 503;
  const bool cat_failure = code == 413 || code == 414;
  // A token failure holds back the reconnect (which waits in the connect
  // step) until the application's refresh below has run; no lock of the
  // client is held meanwhile.
  struct CATRefreshScope {
    Connection* self = nullptr;
    ~CATRefreshScope() {
      if (self) self->EndCATRefresh();
    }
  } cat_scope;
  if (cat_failure) {
    BeginCATRefresh();
    cat_scope.self = this;
  } else if (!server_side) {
    state_.ExpectDisconnect();
  }
  if (code == 403) {
    log.Debugf("Message for 403 connect failure: %s / %s", ag.OptionalString("logout_message_header"),
               ag.OptionalString("logout_message_subtext"));
  }

  if (reason.IsLoggedOut()) {
    log.Infof("Got %s connect failure, sending LoggedOut event and deleting session", reason.String());
    GoDispatchEvent(events::MakeEvent(events::LoggedOut{true, reason}));
    if (kit::Error err = services_.Store()->Delete(ctx)) {
      log.Warnf("Failed to delete store after %d failure: %v", code, err);
    }
  } else if (code == 402) {
    log.Warnf("Temporary ban connect failure: %s", *node);
    events::TemporaryBan evt;
    evt.Code = events::TempBanReason{static_cast<int>(ag.OptionalInt("code"))};
    evt.Expire = kit::kSecond * ag.OptionalInt("expire");
    GoDispatchEvent(events::MakeEvent(evt));
  } else if (code == 405) {
    log.Errorf("Client outdated (405) connect failure (client version: %s)", store::ClientVersion.String());
    GoDispatchEvent(events::MakeEvent(events::ClientOutdated{}));
  } else if (settings_.RefreshCAT && cat_failure) {
    log.Infof("Got %d/%s connect failure, refreshing CAT before reconnecting...", code, message);
    RefreshCAT(ctx);
  } else if (server_side || cat_failure) {
    log.Warnf("Got %d/%s connect failure, assuming automatic reconnect will handle it", code, message);
  } else {
    log.Warnf("Unknown connect failure: %s", *node);
    GoDispatchEvent(events::MakeEvent(events::ConnectFailure{reason, message, node}));
  }
}

void Connection::handleConnectSuccess(const kit::Context& ctx, const NodePtr& node) {
  waLog::Logger& log = services_.Log();
  if (!state_.paired.load()) {
    log.Warnf("Received connect success without pairing, ignoring");
    return;
  }
  const std::shared_ptr<kit::Clock>& clock = services_.Clock();
  // The login is the connection's the stanza came in on, and only while it
  // is the current one: the handler of a connection that was cut or
  // disconnected meanwhile may run after a Disconnect or after the next
  // connection is up. Decided and set under the socket lock, which every
  // end of a connection takes to clear the flag. A context without the
  // socket (a connection installed by other means) takes the current one.
  std::shared_ptr<ClientSocket> login_sock;
  {
    auto held = state_.LockShared();
    if (StanzaConnectionOf(ctx, held->socket) == StanzaConnection::kCurrent) {
      login_sock = held->socket;
      status_.LastSuccessfulConnect.Store(clock->Now());
      status_.AutoReconnectErrors = 0;
      state_.isLoggedIn = true;
    }
  }
  if (!login_sock) {
    log.Warnf("Ignoring connect success of a connection that has ended");
    return;
  }
  log.Infof("Successfully authenticated");

  binary::AttrUtility ag = node->AttrGetter();
  const types::JID lid = ag.OptionalJIDOrEmpty("lid");
  const kit::Time server_time = ag.OptionalUnixTime("t");
  // A missing or malformed time says nothing about the server's clock: the
  // previous offset stays.
  if (!server_time.IsZero()) state_.serverTimeOffset = RoundToSecond(server_time.Sub(clock->Now()));

  const std::shared_ptr<store::Device>& device = services_.Store();
  types::JID stored = services_.OwnLID();
  if (!stored.IsEmpty() && !lid.IsEmpty() && stored != lid) {
    log.Warnf("Stored LID doesn't match one in connect success: %s != %s", stored, lid);
    std::unique_lock<std::shared_mutex> lk(device->mu);
    device->LID = types::JID();
    stored = types::JID();
  }
  if (stored.IsEmpty() && !lid.IsEmpty()) {
    {
      std::unique_lock<std::shared_mutex> lk(device->mu);
      device->LID = lid;
    }
    if (kit::Error err = device->Save(ctx)) {
      log.Warnf("Failed to save device after updating LID: %v", err);
    } else {
      log.Infof("Updated LID to %s", lid);
    }
    receiver_.StoreLIDPNMapping(ctx, services_.OwnLID(), services_.OwnID());
  }
  tokens_.deleteExpiredPrivacyTokens();

  services_.Go("post-login", [this, ctx, login_sock](const kit::Context&) { PostLogin(ctx, login_sock); });
}

void Connection::CheckPreKeys(const kit::Context& ctx) {
  waLog::Logger& log = services_.Log();
  auto db_count = services_.Store()->PreKeys()->UploadedPreKeyCount(ctx);
  if (!db_count.ok()) {
    log.Errorf("Failed to get number of prekeys in database: %v", db_count.error());
    return;
  }
  send::PreKeys& pre_keys = pre_keys_;
  auto server_count = pre_keys.getServerPreKeyCount(ctx);
  if (!server_count.ok()) {
    log.Warnf("Failed to get number of prekeys on server: %v", server_count.error());
    return;
  }
  log.Debugf("Database has %d prekeys, server says we have %d", *db_count, *server_count);
  if (*server_count < kMinPreKeyCount || *db_count < kMinPreKeyCount) {
    pre_keys.uploadPreKeys(ctx, *db_count == 0 && *server_count == 0);
    auto after = pre_keys.getServerPreKeyCount(ctx);
    log.Debugf("Prekey count after upload: %d", after.ok() ? *after : 0);
  }
}

void Connection::PostLogin(const kit::Context& ctx, const std::shared_ptr<ClientSocket>& login_sock) {
  CheckPreKeys(ctx);
  waLog::Logger& log = services_.Log();
  if (kit::Error err = SetPassive(ctx, false)) log.Warnf("Failed to send post-connect passive IQ: %v", err);
  // A connection that ended during these steps (or a stream error that
  // ended the login) is no login: announcing it would send the application
  // to a client that is not connected.
  bool current = false;
  {
    auto held = state_.LockShared();
    current = login_sock && held->socket == login_sock && state_.isLoggedIn.load();
  }
  if (!current) {
    log.Warnf("Connection ended before the login steps completed, not emitting Connected");
    return;
  }
  DispatchEvent(events::MakeEvent(events::Connected{}));
  closeSocketWaitChan();
  if (settings_.UnifiedSessionInterval > kit::Duration()) sendUnifiedSession(true);
}

}  // namespace chatlane::connection
