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
// elsewhere; its unified-session time has a lock of its own.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "chatlane/binary/attrs.h"
#include "chatlane/client/client.h"
#include "chatlane/queries/tctoken.h"
#include "kit/format.h"

namespace chatlane {

namespace {

constexpr int64_t kUnifiedSessionWeekMs = 7LL * 24 * 3600 * 1000;
constexpr kit::Duration kUnifiedSessionShift = 3 * 24 * kit::kHour;
constexpr int64_t kMinPreKeyCount = 5;

// Seconds rounded to the nearest whole second, halves away from zero.
int64_t roundToSecond(kit::Duration d) {
  const int64_t ns = d / kit::kNanosecond;
  const int64_t s = ns / 1000000000;
  const int64_t rem = ns % 1000000000;
  if (rem >= 500000000) return s + 1;
  if (rem <= -500000000) return s - 1;
  return s;
}

}  // namespace

std::string Client::getUnifiedSessionID() {
  const kit::Time now = clock->Now().Add(kit::kSecond * conn.serverTimeOffset.load()).Add(kUnifiedSessionShift);
  int64_t ms = now.UnixMilli() % kUnifiedSessionWeekMs;
  if (ms < 0) ms += kUnifiedSessionWeekMs;
  return kit::Sprintf("%d", ms);
}

void Client::sendUnifiedSession(bool rate_limited) {
  if (!conn.TakeUnifiedSessionSlot(clock->Now(), UnifiedSessionInterval, rate_limited)) return;
  binary::Node node{
      "ib", {}, binary::Nodes{binary::Node{"unified_session", {{"id", binary::Value(getUnifiedSessionID())}}, {}}}};
  if (kit::Error err = sendNode(BackgroundEventCtx, node)) {
    Log->Debugf("Failed to send unified_session telemetry: %v", err);
  }
}

kit::Error Client::SetPassive(const kit::Context& ctx, bool passive) {
  InfoQuery q;
  q.Namespace = "passive";
  q.Type = iqSet;
  q.To = ServerJID;
  q.Content = binary::Nodes{binary::Node{passive ? "passive" : "active", {}, {}}};
  auto reply = sendIQ(ctx, std::move(q));
  return reply.ok() ? kit::Error() : reply.error();
}

void Client::handleStreamError(const kit::Context& ctx, const NodePtr& node) {
  conn.isLoggedIn = false;
  clearResponseWaiters(node);
  std::string code;
  if (const binary::Value* v = node->Attrs.Find("code"); v != nullptr && v->Text() != nullptr) {
    code = std::string(v->Text()->view());
  }
  std::string conflict_type;
  if (auto [conflict, ok] = node->GetOptionalChildByTag("conflict"); ok) {
    conflict_type = conflict->AttrGetter().OptionalString("type");
  }

  if (code == "515" && DisableLoginAutoReconnect) {
    Log->Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
    dispatchEvent(events::MakeEvent(events::ManualLoginReconnect{}));
  } else if (code == "515") {
    Log->Infof("Got 515 code, reconnecting...");
    tasks.Go("login reconnect", [this, ctx](const kit::Context&) {
      Disconnect();
      if (kit::Error err = connect(ctx)) Log->Errorf("Failed to reconnect after 515 code: %v", err);
    });
  } else if (code == "401" && conflict_type == "device_removed") {
    Log->Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    expectDisconnect();
    goDispatchEvent(events::MakeEvent(events::LoggedOut{false, events::ConnectFailureLoggedOut}));
    if (kit::Error err = Store->Delete(ctx)) Log->Warnf("Failed to delete store after device_removed error: %v", err);
  } else if (conflict_type == "replaced") {
    Log->Infof("Got replaced stream error, sending StreamReplaced event");
    expectDisconnect();
    goDispatchEvent(events::MakeEvent(events::StreamReplaced{}));
  } else if (code == "503") {
    Log->Warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if (RefreshCAT && (code == "414" || code == "413")) {
    Log->Infof("Got %s stream error, refreshing CAT before reconnecting...", code);
    conn.BeginCATRefresh();
    refreshCAT(ctx);
    conn.EndCATRefresh();
  } else {
    Log->Errorf("Unknown stream error: %s", *node);
    goDispatchEvent(events::MakeEvent(events::StreamError{code, node}));
  }
}

void Client::refreshCAT(const kit::Context& ctx) {
  if (kit::Error err = RefreshCAT(ctx)) {
    Log->Errorf("Failed to refresh CAT: %v", err);
    expectDisconnect();
    goDispatchEvent(events::MakeEvent(events::CATRefreshError{err}));
  }
}

void Client::handleIB(const kit::Context&, const NodePtr& node) {
  for (const binary::Node& child : node->GetChildren()) {
    if (child.Tag == "downgrade_webclient") {
      goDispatchEvent(events::MakeEvent(events::QRScannedWithoutMultidevice{}));
    } else if (child.Tag == "offline_preview") {
      binary::AttrUtility ag = child.AttrGetter();
      events::OfflineSyncPreview evt;
      evt.Total = ag.OptionalInt("count");
      evt.AppDataChanges = ag.OptionalInt("appdata");
      evt.Messages = ag.OptionalInt("message");
      evt.Notifications = ag.OptionalInt("notification");
      evt.Receipts = ag.OptionalInt("receipt");
      dispatchEvent(events::MakeEvent(evt));
    } else if (child.Tag == "offline") {
      dispatchEvent(events::MakeEvent(events::OfflineSyncCompleted{child.AttrGetter().OptionalInt("count")}));
    }
  }
}

void Client::handleConnectFailure(const kit::Context& ctx, const NodePtr& node) {
  // A refused login is no login, whatever an earlier connection achieved.
  conn.isLoggedIn = false;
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
    Client* cli = nullptr;
    ~CATRefreshScope() {
      if (cli) cli->conn.EndCATRefresh();
    }
  } cat_scope;
  if (cat_failure) {
    conn.BeginCATRefresh();
    cat_scope.cli = this;
  } else if (!server_side) {
    expectDisconnect();
  }
  if (code == 403) {
    Log->Debugf("Message for 403 connect failure: %s / %s", ag.OptionalString("logout_message_header"),
                ag.OptionalString("logout_message_subtext"));
  }

  if (reason.IsLoggedOut()) {
    Log->Infof("Got %s connect failure, sending LoggedOut event and deleting session", reason.String());
    goDispatchEvent(events::MakeEvent(events::LoggedOut{true, reason}));
    if (kit::Error err = Store->Delete(ctx)) Log->Warnf("Failed to delete store after %d failure: %v", code, err);
  } else if (code == 402) {
    Log->Warnf("Temporary ban connect failure: %s", *node);
    events::TemporaryBan evt;
    evt.Code = events::TempBanReason{static_cast<int>(ag.OptionalInt("code"))};
    evt.Expire = kit::kSecond * ag.OptionalInt("expire");
    goDispatchEvent(events::MakeEvent(evt));
  } else if (code == 405) {
    Log->Errorf("Client outdated (405) connect failure (client version: %s)", store::ClientVersion.String());
    goDispatchEvent(events::MakeEvent(events::ClientOutdated{}));
  } else if (RefreshCAT && cat_failure) {
    Log->Infof("Got %d/%s connect failure, refreshing CAT before reconnecting...", code, message);
    refreshCAT(ctx);
  } else if (server_side || cat_failure) {
    Log->Warnf("Got %d/%s connect failure, assuming automatic reconnect will handle it", code, message);
  } else {
    Log->Warnf("Unknown connect failure: %s", *node);
    goDispatchEvent(events::MakeEvent(events::ConnectFailure{reason, message, node}));
  }
}

void Client::handleConnectSuccess(const kit::Context& ctx, const NodePtr& node) {
  if (!conn.paired.load()) {
    Log->Warnf("Received connect success without pairing, ignoring");
    return;
  }
  Log->Infof("Successfully authenticated");
  LastSuccessfulConnect.Store(clock->Now());
  AutoReconnectErrors = 0;
  conn.isLoggedIn = true;

  binary::AttrUtility ag = node->AttrGetter();
  const types::JID lid = ag.OptionalJIDOrEmpty("lid");
  const kit::Time server_time = ag.OptionalUnixTime("t");
  // A missing or malformed time says nothing about the server's clock: the
  // previous offset stays.
  if (!server_time.IsZero()) conn.serverTimeOffset = roundToSecond(server_time.Sub(clock->Now()));

  types::JID stored = getOwnLID();
  if (!stored.IsEmpty() && !lid.IsEmpty() && stored != lid) {
    Log->Warnf("Stored LID doesn't match one in connect success: %s != %s", stored, lid);
    std::unique_lock<std::shared_mutex> lk(Store->mu);
    Store->LID = types::JID();
    stored = types::JID();
  }
  if (stored.IsEmpty() && !lid.IsEmpty()) {
    {
      std::unique_lock<std::shared_mutex> lk(Store->mu);
      Store->LID = lid;
    }
    if (kit::Error err = Store->Save(ctx)) {
      Log->Warnf("Failed to save device after updating LID: %v", err);
    } else {
      Log->Infof("Updated LID to %s", lid);
    }
    StoreLIDPNMapping(ctx, getOwnLID(), getOwnID());
  }
  tokens_->deleteExpiredPrivacyTokens();

  std::shared_ptr<ClientSocket> login_sock = conn.CurrentSocket();
  tasks.Go("post-login", [this, ctx, login_sock](const kit::Context&) { postLogin(ctx, login_sock); });
}

void Client::postLogin(const kit::Context& ctx, const std::shared_ptr<ClientSocket>& login_sock) {
  [&] {
    auto db_count = Store->PreKeys()->UploadedPreKeyCount(ctx);
    if (!db_count.ok()) {
      Log->Errorf("Failed to get number of prekeys in database: %v", db_count.error());
      return;
    }
    auto server_count = getServerPreKeyCount(ctx);
    if (!server_count.ok()) {
      Log->Warnf("Failed to get number of prekeys on server: %v", server_count.error());
      return;
    }
    Log->Debugf("Database has %d prekeys, server says we have %d", *db_count, *server_count);
    if (*server_count < kMinPreKeyCount || *db_count < kMinPreKeyCount) {
      uploadPreKeys(ctx, *db_count == 0 && *server_count == 0);
      auto after = getServerPreKeyCount(ctx);
      Log->Debugf("Prekey count after upload: %d", after.ok() ? *after : 0);
    }
  }();
  if (kit::Error err = SetPassive(ctx, false)) Log->Warnf("Failed to send post-connect passive IQ: %v", err);
  // A connection that ended during these steps (or a stream error that
  // ended the login) is no login: announcing it would send the application
  // to a client that is not connected.
  bool current = false;
  {
    auto held = conn.LockShared();
    current = login_sock && held->socket == login_sock && conn.isLoggedIn.load();
  }
  if (!current) {
    Log->Warnf("Connection ended before the login steps completed, not emitting Connected");
    return;
  }
  dispatchEvent(events::MakeEvent(events::Connected{}));
  closeSocketWaitChan();
  if (UnifiedSessionInterval > kit::Duration()) sendUnifiedSession(true);
}

}  // namespace chatlane
