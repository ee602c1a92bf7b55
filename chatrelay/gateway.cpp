#include "chatrelay/gateway.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "chatrelay/log.h"

namespace chatrelay {

namespace {

constexpr size_t kDebugRing = 100;
constexpr kit::Duration kLease = 5 * kit::kMinute;
constexpr size_t kClaimMax = 5;
constexpr kit::Duration kNetworkDeadline = 30 * kit::kSecond;
// The client's reconnect delay grows by this much after each failure.
constexpr kit::Duration kReconnectDelayStep = 2 * kit::kSecond;

const char* const kErrPairStart = "Não foi possível iniciar o pareamento do WhatsApp.";
const char* const kErrConnect = "Não foi possível conectar ao WhatsApp.";
const char* const kErrQRExpired = "O QR code expirou. Gere um novo código para conectar.";
const char* const kErrQR = "Não foi possível gerar o QR code do WhatsApp. Tente novamente.";

// Lower-cases every character by its Unicode simple case mapping, whatever
// the process's locale; bytes that are not UTF-8 stay as they are.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    uint8_t encoded[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(encoded, n, u_tolower(c));
    out.append(reinterpret_cast<const char*>(encoded), n);
  }
  return out;
}

// Session files are the owner's alone, also when an older run or another
// tool created them with wider modes.
void RestrictSessionFiles(const std::string& data_dir) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::string path = data_dir + "/session.db" + suffix;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  // Decodes one UTF-8 white-space character at `p` (forward) and returns its
  // length, or 0.
  auto space_at = [&](size_t p) -> size_t {
    unsigned char c = static_cast<unsigned char>(s[p]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    auto b = [&](size_t i) { return p + i < s.size() ? static_cast<unsigned char>(s[p + i]) : 0; };
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
      return 3;
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    return 0;
  };
  size_t start = 0;
  while (start < s.size()) {
    size_t n = space_at(start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Find the start of the last character.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) p--;
    size_t n = space_at(p);
    if (n == 0 || p + n != end) break;
    end = p;
  }
  return std::string(s.substr(start, end - start));
}

std::string messageContent(const WAWebProtobufsE2E::Message* message) {
  if (message == nullptr) return "";
  std::string text = TrimSpace(message->conversation());
  if (!text.empty()) return text;
  if (message->has_extendedtextmessage()) return TrimSpace(message->extendedtextmessage().text());
  return "";
}

ojson StatusJSON(const Status& s) {
  ojson j = ojson::object();
  j["linked"] = s.Linked;
  j["connected"] = s.Connected;
  j["pairing"] = s.Pairing;
  if (!s.QR.empty()) j["qr"] = s.QR;
  if (!s.JID.empty()) j["jid"] = s.JID;
  if (!s.Name.empty()) j["name"] = s.Name;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

ojson GroupJSON(const Group& g) {
  ojson j = ojson::object();
  j["id"] = g.ID;
  j["name"] = g.Name;
  j["allowed"] = g.Allowed;
  j["participants"] = g.Participants;
  return j;
}

ojson MessageDebugJSON(const MessageDebug& d) {
  ojson j = ojson::object();
  j["at"] = d.At;
  j["chat"] = d.Chat;
  j["sender"] = d.Sender;
  if (!d.SenderAlt.empty()) j["senderAlt"] = d.SenderAlt;
  if (!d.RecipientAlt.empty()) j["recipientAlt"] = d.RecipientAlt;
  j["isFromMe"] = d.IsFromMe;
  j["isGroup"] = d.IsGroup;
  if (!d.Edit.empty()) j["edit"] = d.Edit;
  if (!d.Type.empty()) j["type"] = d.Type;
  j["textLen"] = d.TextLen;
  j["quoted"] = d.Quoted;
  j["enqueued"] = d.Enqueued;
  return j;
}

Gateway::Gateway(GatewayOptions options)
    : dataDir_(std::move(options.data_dir)),
      clock_(options.clock ? std::move(options.clock) : kit::RealClock()),
      makeClient_(options.make_client ? std::move(options.make_client)
                                      : ChatClientMaker(std::move(options.client_settings))),
      beforeDisconnectWait_(std::move(options.before_disconnect_wait)),
      beforeStateWrite_(std::move(options.before_state_write)),
      beforeIntakeCommit_(std::move(options.before_intake_commit)),
      seenList_(dataDir_) {}

Gateway::~Gateway() { Close(); }

kit::Result<std::shared_ptr<Gateway>> Gateway::NewGateway(GatewayOptions options) {
  auto g = std::shared_ptr<Gateway>(new Gateway(std::move(options)));
  auto [ctx, cancel] = kit::WithCancel(kit::WithClock(kit::Background(), g->clock_));
  g->ctx_ = ctx;
  g->cancel_ = cancel;
  g->tasks_ = std::make_unique<kit::TaskGroup>(kit::WithoutCancel(ctx),
                                               [](std::string_view message) { Logf("%s", std::string(message)); });

  auto container =
      chatlane::sqlstore::Container::New(ctx, g->dataDir_ + "/session.db", std::make_shared<StderrLogger>("chatlane"));
  if (!container.ok()) {
    g->cancel_();
    return kit::Errorf("abrir a sessão do WhatsApp: %w", container.error());
  }
  g->container_ = *container;
  RestrictSessionFiles(g->dataDir_);
  g->state_ = loadState(g->dataDir_, g->clock_->Now());
  // The duplicate check of the last 24 hours, from before the start: the
  // items that left the inbox, and the items still in it.
  g->seen_.Assign(g->seenList_.Load(g->clock_->Now()));
  for (const InboxItem& item : g->state_.Inbox) {
    g->lastCopied_.push_back(item.ID);
    g->seen_.Add(item.ID, g->clock_->Now().Add(24 * kit::kHour));
  }

  if (kit::Error err = g->newClient()) {
    g->Close();
    return err;
  }
  auto client = g->CurrentClient();
  if (client && !client->AccountJID().IsEmpty()) {
    std::weak_ptr<Gateway> weak = g;
    g->tasks_->Go("connect", [weak, client](const kit::Context& ctx) { connectLinked(weak, client, ctx); });
  }
  return g;
}

void Gateway::connectLinked(const std::weak_ptr<Gateway>& weak, const std::shared_ptr<LinkClient>& client,
                            const kit::Context& ctx) {
  // A laptop that starts offline comes back on its own: each failure is
  // shown in the status and the connect tried again, 2 s later than the
  // time before, while the device stays linked, the client stays the
  // gateway's and nothing else connected it. The gateway is not held while
  // the task waits.
  auto still_wanted = [&](Gateway& self) {
    return self.CurrentClient() == client && !client->AccountJID().IsEmpty() && !client->IsConnected();
  };
  for (int failures = 1;; failures++) {
    kit::Error err = client->Connect();
    {
      auto self = weak.lock();
      if (!self || !err || client->IsConnected()) return;
      self->setError(err);
      if (!still_wanted(*self)) return;
    }
    if (ctx.clock()->Sleep(ctx, kReconnectDelayStep * failures)) return;
    auto self = weak.lock();
    if (!self || !still_wanted(*self)) return;
  }
}

void Gateway::goTask(std::string name, std::function<void()> fn) {
  tasks_->Go(std::move(name), [fn = std::move(fn)](const kit::Context&) { fn(); });
}

kit::Error Gateway::newClient() {
  if (ctx_.IsDone()) return kit::NewError("cliente do WhatsApp indisponível");
  auto client = makeClient_(ctx_, container_, std::make_shared<StderrLogger>("chatlane"));
  if (!client.ok()) return kit::Errorf("carregar o dispositivo do WhatsApp: %w", client.error());
  std::weak_ptr<Gateway> weak = weak_from_this();
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    epoch = inboxEpoch_;
  }
  (*client)->AddEventHandler([weak, epoch](const chatlane::events::Event& event) {
    if (auto self = weak.lock()) return self->onEvent(event, epoch);
    return true;
  });
  RestrictSessionFiles(dataDir_);
  std::lock_guard<std::mutex> lk(linkMu_);
  client_ = *client;
  return kit::Error();
}

void Gateway::Close() {
  std::call_once(stopOnce_, [this] {
    if (cancel_) cancel_();
    stopAllTyping();
    std::shared_ptr<LinkClient> client;
    {
      std::lock_guard<std::mutex> lk(linkMu_);
      client = std::move(client_);
      client_.reset();
    }
    if (client) client->Disconnect();
    // The gateway's tasks end with the root context; joined before the
    // client and the store go, since they may still use both.
    if (tasks_) tasks_->Close();
    // Holds that no writer will drain now (a Close from the destructor
    // finds the writer's weak reference gone): their receipts are
    // withheld, and the client's tasks waiting on them end.
    releaseHeld();
    // The last reference: destroying the client joins its own tasks, which
    // may still touch the store.
    client.reset();
    // Shutting down: nothing is left to report a failed close to.
    if (container_) (void)container_->Close();
  });
}

std::shared_ptr<LinkClient> Gateway::CurrentClient() {
  std::lock_guard<std::mutex> lk(linkMu_);
  return client_;
}

State Gateway::StateCopy() {
  std::lock_guard<std::mutex> lk(stateMu_);
  return state_;
}

Status Gateway::buildStatus(std::unique_lock<std::mutex>& lk) {
  Status s;
  s.Pairing = pairing_;
  s.Error = lastErr_;
  if (pairing_ && !qr_.empty() && clock_->Now().Before(qrUntil_)) s.QR = qr_;
  std::shared_ptr<LinkClient> client = client_;
  // The client is asked outside linkMu_: IsConnected waits while a connect
  // holds the client's socket lock, up to the handshake's deadline.
  lk.unlock();
  if (client) {
    chatlane::types::JID jid = client->AccountJID();
    if (!jid.IsEmpty()) {
      s.Linked = true;
      s.Connected = client->IsConnected();
      s.JID = jid.String();
      s.Name = client->PushName();
    }
  }
  return s;
}

Status Gateway::GetStatus() {
  std::unique_lock<std::mutex> lk(linkMu_);
  return buildStatus(lk);
}

kit::Result<Status> Gateway::Pair() {
  std::shared_ptr<LinkClient> client;
  {
    std::unique_lock<std::mutex> lk(linkMu_);
    client = client_;
    if (client && !client->AccountJID().IsEmpty()) {
      Status s = buildStatus(lk);
      if (!client->IsConnected()) {
        goTask("reconnect", [client] { (void)client->Connect(); });
      }
      return s;
    }
    if (pairing_) return buildStatus(lk);
    pairing_ = true;
    qr_.clear();
    lastErr_.clear();
  }
  if (!client) {
    kit::Error err = kit::NewError("cliente do WhatsApp indisponível");
    setPairError(err);
    return err;
  }
  auto ch = client->GetQRChannel(ctx_);
  if (!ch.ok()) {
    setPairError(ch.error());
    return ch.error();
  }
  std::weak_ptr<Gateway> weak = weak_from_this();
  goTask("qr", [weak, ch = *ch] {
    if (auto self = weak.lock()) self->qrLoop(ch);
  });
  if (kit::Error err = client->Connect()) {
    setPairError(err);
    return err;
  }
  return GetStatus();
}

void Gateway::qrLoop(const std::shared_ptr<kit::Chan<QRChannelItem>>& ch) {
  for (;;) {
    auto item = ch->Recv(ctx_);
    if (!item.ok()) return;
    std::lock_guard<std::mutex> lk(linkMu_);
    if (item->Event == "code") {
      qr_ = item->Code;
      qrUntil_ = clock_->Now().Add(item->Timeout);
      lastErr_.clear();
    } else if (item->Event == "success") {
      pairing_ = false;
      qr_.clear();
      lastErr_.clear();
    } else if (item->Event == "timeout") {
      pairing_ = false;
      qr_.clear();
      lastErr_ = kErrQRExpired;
    } else if (item->Event == "error") {
      pairing_ = false;
      qr_.clear();
      lastErr_ = kErrQR;
      if (item->Error) Logf("erro no pareamento: %v", item->Error);
    }
  }
}

void Gateway::setPairError(const kit::Error& err) {
  Logf("erro ao iniciar o pareamento: %v", err);
  std::lock_guard<std::mutex> lk(linkMu_);
  pairing_ = false;
  qr_.clear();
  lastErr_ = kErrPairStart;
}

void Gateway::setError(const kit::Error& err) {
  if (!err) return;
  Logf("erro de conexão: %v", err);
  std::lock_guard<std::mutex> lk(linkMu_);
  lastErr_ = kErrConnect;
}

kit::Error Gateway::Disconnect() {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lk(linkMu_);
    generation = linkGeneration_;
  }
  if (beforeDisconnectWait_) beforeDisconnectWait_();
  std::lock_guard<std::mutex> serial(disconnectMu_);
  std::shared_ptr<LinkClient> client;
  {
    std::lock_guard<std::mutex> lk(linkMu_);
    // Another Disconnect finished while this one waited: the link it saw is
    // gone already, and a second reset would drop the fresh client.
    if (linkGeneration_ != generation) return kit::Error();
    client = client_;
  }
  if (client && !client->AccountJID().IsEmpty()) {
    auto [ctx, cancel] = kit::WithTimeout(ctx_, kNetworkDeadline);
    kit::Error err = client->Logout(ctx);
    cancel();
    if (err) {
      client->Disconnect();
      // The service was not told, so the device must at least leave
      // session.db; while it is still there the link is not undone (the
      // next start would log in again) and the host is told so.
      if (kit::Error deleted = client->DeleteDevice(ctx_)) {
        Logf("não foi possível desvincular o dispositivo: %v", deleted);
        return kit::Errorf("não foi possível remover o dispositivo do WhatsApp: %w", deleted);
      }
    }
  } else if (client) {
    client->Disconnect();
  }
  stopAllTyping();
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    state_.AllowedGroups.clear();
    state_.Inbox.clear();
    inboxEpoch_++;
  }
  {
    std::lock_guard<std::mutex> lk(groupsMu_);
    groups_.clear();
  }
  {
    std::lock_guard<std::mutex> lk(linkMu_);
    pairing_ = false;
    qr_.clear();
    lastErr_.clear();
    linkGeneration_++;
  }
  (void)persist();
  return newClient();
}

bool Gateway::onEvent(const chatlane::events::Event& event, uint64_t epoch) {
  namespace ev = chatlane::events;
  if (const ev::Message* msg = ev::Get<ev::Message>(event)) {
    auto handle = recordMessageDebug(msg);
    // An item whose ID the inbox routes cannot carry could never be
    // answered nor released: the message is left out and its receipt goes.
    if (refuseLongID(*msg)) return true;
    bool taken = handleInteraction(*msg, epoch);
    bool enqueued = taken || enqueueMessage(msg, epoch);
    markMessageDebug(handle, enqueued);
    bool write;
    {
      std::lock_guard<std::mutex> lk(stateMu_);
      // A message taken in while an earlier write failed is written now,
      // so its receipt never leaves before it is on disk.
      write = enqueued || unsaved_;
    }
    {
      // A message seen before whose item is still on its way to the disk
      // (a delivery again) waits for that write as well.
      std::lock_guard<std::mutex> lk(heldMu_);
      write = write || heldWriter_;
    }
    if (!write) return true;
    // The receipt of the message leaves after the item is on disk
    // (flushed), never before. On the client's stanza runner the receipt
    // is held and the state writer writes for every message waiting, so
    // the next message is decrypted meanwhile; elsewhere the write happens
    // here and the receipt leaves after this handler returns. When the
    // write fails the receipt is withheld and the service delivers the
    // message again; the inbox keeps it once.
    if (auto hold = chatlane::receive::HoldReceipt()) {
      holdUntilWritten(std::move(hold));
      return true;
    }
    if (persist()) return false;
    return true;
  }
  if (ev::Get<ev::Connected>(event) != nullptr) {
    {
      std::lock_guard<std::mutex> lk(linkMu_);
      lastErr_.clear();
    }
    std::weak_ptr<Gateway> weak = weak_from_this();
    goTask("available", [weak] {
      if (auto self = weak.lock()) self->sendAvailable();
    });
    goTask("groups", [weak] {
      auto self = weak.lock();
      if (!self) return;
      auto groups = self->Groups();
      if (!groups.ok()) Logf("não foi possível carregar os grupos: %v", groups.error());
    });
  } else if (ev::Get<ev::LoggedOut>(event) != nullptr) {
    std::weak_ptr<Gateway> weak = weak_from_this();
    goTask("logged-out", [weak] {
      if (auto self = weak.lock()) (void)self->Disconnect();
    });
  }
  return true;
}

std::optional<uint64_t> Gateway::recordMessageDebug(const chatlane::events::Message* event) {
  if (event == nullptr) return std::nullopt;
  MessageDebug d;
  d.At = clock_->Now().Local().Truncate(kit::kSecond).RFC3339();
  d.Chat = event->Info.Chat.String();
  d.Sender = event->Info.Sender.String();
  d.SenderAlt = event->Info.SenderAlt.String();
  d.RecipientAlt = event->Info.RecipientAlt.String();
  d.IsFromMe = event->Info.IsFromMe;
  d.IsGroup = event->Info.IsGroup;
  d.Edit = event->Info.Edit.str();
  d.Type = event->Info.Type;
  const WAWebProtobufsE2E::Message* m = event->Message.get();
  d.TextLen = static_cast<int64_t>(messageContent(m).size());
  d.Quoted = m != nullptr && m->has_extendedtextmessage() && m->extendedtextmessage().has_contextinfo() &&
             !m->extendedtextmessage().contextinfo().stanzaid().empty();
  std::lock_guard<std::mutex> lk(debugMu_);
  uint64_t seq = ++nextDebugSeq_;
  events_.push_back(DebugSlot{seq, std::move(d)});
  while (events_.size() > kDebugRing) events_.pop_front();
  return seq;
}

void Gateway::markMessageDebug(std::optional<uint64_t> handle, bool enqueued) {
  if (!handle) return;
  std::lock_guard<std::mutex> lk(debugMu_);
  for (DebugSlot& slot : events_) {
    if (slot.seq == *handle) {
      slot.record.Enqueued = enqueued;
      return;
    }
  }
}

std::vector<MessageDebug> Gateway::MessageEvents() {
  std::lock_guard<std::mutex> lk(debugMu_);
  std::vector<MessageDebug> out;
  out.reserve(events_.size());
  for (const DebugSlot& slot : events_) out.push_back(slot.record);
  return out;
}

kit::Error Gateway::persist() {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    ticket = ++persistTicket_;
  }
  std::lock_guard<std::mutex> write(writeMu_);
  // A write that began after this caller's change has it already: the
  // callers queued behind one write share the next.
  if (durableTicket_ >= ticket) return kit::Error();
  if (beforeStateWrite_) beforeStateWrite_();
  std::vector<std::string> allowed;
  std::vector<InboxItem> inbox;
  uint64_t covers;
  // The items that left the inbox since the last write, with the expiry of
  // their duplicate check.
  std::vector<std::pair<std::string, kit::Time>> left;
  const kit::Time now = clock_->Now();
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    allowed = state_.AllowedGroups;
    inbox = state_.Inbox;
    covers = persistTicket_;
    std::set<std::string_view> kept;
    for (const InboxItem& item : inbox) kept.insert(item.ID);
    for (const auto* ids : {&lastCopied_, &takenSince_}) {
      for (const std::string& id : *ids) {
        if (kept.count(id) != 0) continue;
        const kit::Time* until = seen_.Find(id);
        left.emplace_back(id, until != nullptr ? *until : now.Add(24 * kit::kHour));
      }
    }
    takenSince_.clear();
  }
  lastCopied_.clear();
  for (const InboxItem& item : inbox) lastCopied_.push_back(item.ID);
  // Recorded before the state without them replaces the one with them; a
  // failure keeps them for the next write, which then writes neither file
  // before they are recorded.
  kit::Error err = seenList_.Record(left, now);
  if (!err) err = saveStateText(dataDir_, encoder_.Encode(allowed, inbox));
  stateWrites_++;
  if (!err) durableTicket_ = covers;
  bool first_failure;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    first_failure = err && !unsaved_;
    unsaved_ = static_cast<bool>(err);
  }
  // A write that keeps failing (a full disk) is tried again at every
  // change and delivery; one line tells of the whole run.
  if (first_failure) Logf("não foi possível salvar o estado: %v", err);
  return err;
}

void Gateway::holdUntilWritten(std::shared_ptr<chatlane::receive::ReceiptHold> hold) {
  {
    std::lock_guard<std::mutex> lk(heldMu_);
    held_.push_back(std::move(hold));
    if (heldWriter_) return;
    heldWriter_ = true;
  }
  std::weak_ptr<Gateway> weak = weak_from_this();
  bool started = tasks_->Go("state write", [weak](const kit::Context&) {
    if (auto self = weak.lock()) self->writeHeld();
  });
  // The gateway is closing: the receipts are withheld.
  if (!started) releaseHeld();
}

void Gateway::releaseHeld() {
  std::vector<std::shared_ptr<chatlane::receive::ReceiptHold>> dropped;
  {
    std::lock_guard<std::mutex> lk(heldMu_);
    dropped.swap(held_);
    heldWriter_ = false;
  }
  for (const auto& hold : dropped) hold->Done(false);
}

void Gateway::writeHeld() {
  for (;;) {
    std::vector<std::shared_ptr<chatlane::receive::ReceiptHold>> batch;
    {
      std::lock_guard<std::mutex> lk(heldMu_);
      if (held_.empty()) {
        heldWriter_ = false;
        return;
      }
      batch.swap(held_);
    }
    // Every item of the batch was in the state before its hold was
    // handed over, so this write holds them all.
    const bool ok = !persist();
    for (const auto& hold : batch) hold->Done(ok);
  }
}

uint64_t Gateway::StateWrites() {
  std::lock_guard<std::mutex> write(writeMu_);
  return stateWrites_;
}

uint64_t Gateway::PersistCalls() {
  std::lock_guard<std::mutex> lk(stateMu_);
  return persistTicket_;
}

kit::Result<std::vector<Group>> Gateway::Groups() {
  std::shared_ptr<LinkClient> client = CurrentClient();
  if (!client || client->AccountJID().IsEmpty()) return errNotConnected;
  auto [ctx, cancel] = kit::WithTimeout(ctx_, kNetworkDeadline);
  auto joined = client->GetJoinedGroups(ctx);
  cancel();
  if (!joined.ok()) return joined.error();
  {
    std::lock_guard<std::mutex> lk(groupsMu_);
    groups_ = *joined;
  }
  std::vector<Group> out;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    const std::vector<std::string>& allowed = state_.AllowedGroups;
    for (const LinkedGroup& g : *joined) {
      Group group;
      group.ID = g.JID.String();
      group.Name = g.Name;
      group.Allowed = std::binary_search(allowed.begin(), allowed.end(), group.ID);
      group.Participants = static_cast<int64_t>(g.Participants);
      out.push_back(std::move(group));
    }
  }
  std::vector<std::pair<std::string, Group>> keyed;
  keyed.reserve(out.size());
  for (Group& g : out) keyed.emplace_back(Lower(g.Name), std::move(g));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.clear();
  for (auto& [key, g] : keyed) out.push_back(std::move(g));
  return out;
}

kit::Result<std::vector<Group>> Gateway::Chats() {
  std::shared_ptr<LinkClient> client = CurrentClient();
  if (!client || client->AccountJID().IsEmpty()) return errNotConnected;
  auto groups = TRY(Groups());
  std::vector<Group> out;
  for (Group& g : groups) {
    if (g.Allowed) out.push_back(std::move(g));
  }
  return out;
}

kit::Error Gateway::SetAllowedGroups(const std::vector<std::string>& groups) {
  std::vector<std::string> kept;
  kept.reserve(groups.size());
  for (const std::string& entry : groups) {
    auto jid = chatlane::types::ParseJID(entry);
    if (!jid.ok() || jid->Server != chatlane::types::GroupServer || HasControlCharacter(entry)) {
      return kit::NewError(kit::Sprintf("grupo inválido: %s", entry));
    }
    kept.push_back(jid->String());
  }
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    state_.setAllowed(kept);
  }
  (void)persist();
  return kit::Error();
}

std::vector<InboxItem> Gateway::Claim() {
  std::vector<InboxItem> claimed;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    claimed = state_.claim(clock_->Now(), kLease, kClaimMax);
  }
  if (!claimed.empty()) (void)persist();
  for (const InboxItem& item : claimed) {
    if (item.IsGroup && item.Kind.empty()) startTyping(item.ChatID);
  }
  return claimed;
}

void Gateway::Release(const std::string& id) {
  std::string chat;
  bool found;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    found = state_.releaseInbox(id, &chat);
  }
  if (found && !chat.empty()) stopTyping(chat);
  (void)persist();
}

kit::Error Gateway::Reply(const std::string& id, const std::string& text) {
  InboxItem item;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    auto it = std::find_if(state_.Inbox.begin(), state_.Inbox.end(), [&](const InboxItem& i) { return i.ID == id; });
    // An item whose reply is under way is not there for a second reply.
    if (it == state_.Inbox.end() || replying_.count(id) != 0) return errNotInInbox;
    item = *it;
    if (item.Kind == "approval") {
      state_.removeInbox(id);
    } else {
      replying_.insert(id);
    }
  }
  if (item.Kind != "approval") {
    if (item.IsGroup) {
      kit::Error err = SendReply(text, item);
      stopTyping(item.ChatID);
      if (err) {
        {
          std::lock_guard<std::mutex> lk(stateMu_);
          replying_.erase(id);
          state_.releaseInbox(id);
        }
        (void)persist();
        return err;
      }
    } else {
      stopTyping(item.ChatID);
    }
    std::lock_guard<std::mutex> lk(stateMu_);
    replying_.erase(id);
    state_.removeInbox(id);
  }
  (void)persist();
  return kit::Error();
}

}  // namespace chatrelay
