#include "chatrelay/gateway.h"

#include <sys/stat.h>

#include <atomic>
#include <utility>

#include "chatrelay/log.h"

namespace chatrelay {

namespace {

constexpr kit::Duration kLease = 5 * kit::kMinute;
constexpr size_t kClaimMax = 5;
// The client's reconnect delay grows by this much after each failure.
constexpr kit::Duration kReconnectDelayStep = 2 * kit::kSecond;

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

OrderedJson StatusJSON(const Status& s) {
  OrderedJson j = OrderedJson::object();
  j["linked"] = s.Linked;
  j["connected"] = s.Connected;
  j["pairing"] = s.Pairing;
  if (!s.QR.empty()) j["qr"] = s.QR;
  if (!s.JID.empty()) j["jid"] = s.JID;
  if (!s.Name.empty()) j["name"] = s.Name;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

OrderedJson GroupJSON(const Group& g) {
  OrderedJson j = OrderedJson::object();
  j["id"] = g.ID;
  j["name"] = g.Name;
  j["allowed"] = g.Allowed;
  j["participants"] = g.Participants;
  return j;
}

OrderedJson MessageDebugJSON(const MessageDebug& d) {
  OrderedJson j = OrderedJson::object();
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
    : data_dir_(std::move(options.data_dir)),
      clock_(options.clock ? std::move(options.clock) : kit::RealClock()),
      make_client_(options.make_client ? std::move(options.make_client)
                                       : ChatClientMaker(std::move(options.client_settings))),
      before_disconnect_wait_(std::move(options.before_disconnect_wait)),
      before_close_wait_(std::move(options.before_close_wait)) {
  auto [ctx, cancel] = kit::WithCancel(kit::WithClock(kit::Background(), clock_));
  ctx_ = ctx;
  cancel_ = cancel;
  tasks_ = std::make_unique<kit::TaskGroup>(kit::WithoutCancel(ctx),
                                            [](std::string_view message) { Logf("%s", std::string(message)); });
  kit::ExecutorOptions workers;
  // One thread for the state writer and one for the reactions; two more
  // for a moment, while a run that has just emptied its queue ends and the
  // next one already starts.
  workers.workers = 2;
  workers.max_workers = 4;
  workers.report = [](std::string_view message) { Logf("%s", std::string(message)); };
  // The idle threads above the kept two end on the real clock: their idle
  // time is not the gateway's time (a test's clock would hold their timers).
  workers_ =
      std::make_unique<kit::Executor>(kit::WithClock(kit::WithoutCancel(ctx), kit::RealClock()), std::move(workers));
  link_ = std::make_unique<Link>(clock_);
  inbox_ = std::make_unique<Inbox>(data_dir_, clock_, *workers_, std::move(options.before_state_write));
  groups_ = std::make_unique<JoinedGroups>(*link_, *inbox_, ctx_);
  debug_ = std::make_unique<DebugRing>(clock_);
  presence_ = std::make_unique<Presence>(*link_, clock_, ctx_, *tasks_, *workers_);
  sender_ = std::make_unique<Sender>(*link_, *inbox_, clock_, ctx_);
  intake_ = std::make_unique<Intake>(*link_, *inbox_, *groups_, *presence_, *debug_, clock_,
                                     std::move(options.before_intake_commit));
}

Gateway::~Gateway() { Close(); }

kit::Result<std::shared_ptr<Gateway>> Gateway::NewGateway(GatewayOptions options) {
  auto g = std::shared_ptr<Gateway>(new Gateway(std::move(options)));
  // The owners' tasks that outlast their call hold the gateway while they
  // run.
  g->inbox_->SetSelf(std::shared_ptr<Inbox>(g, g->inbox_.get()));
  g->presence_->SetSelf(std::shared_ptr<Presence>(g, g->presence_.get()));
  auto container = chatlane::sqlstore::Container::New(g->ctx_, g->data_dir_ + "/session.db",
                                                      std::make_shared<StderrLogger>("chatlane"));
  if (!container.ok()) {
    g->cancel_();
    return kit::Errorf("abrir a sessão do WhatsApp: %w", container.error());
  }
  g->container_ = *container;
  RestrictSessionFiles(g->data_dir_);
  g->inbox_->Load();

  kit::Error err;
  {
    kit::MutexLock serial(g->disconnect_mu_);
    err = g->newClient(g->inbox_->Epoch());
  }
  if (err) {
    g->Close();
    return err;
  }
  auto client = g->CurrentClient();
  if (client && !client->AccountJID().IsEmpty()) {
    std::weak_ptr<Gateway> weak = g;
    g->tasks_->Go("connect", [weak, client](const kit::Context& ctx) { ConnectLinked(weak, client, ctx); });
  }
  return g;
}

void Gateway::ConnectLinked(const std::weak_ptr<Gateway>& weak, const std::shared_ptr<LinkClient>& client,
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
      self->link_->setError(err);
      if (!still_wanted(*self)) return;
    }
    if (ctx.clock()->Sleep(ctx, kReconnectDelayStep * failures)) return;
    auto self = weak.lock();
    if (!self || !still_wanted(*self)) return;
  }
}

void Gateway::GoTask(std::string name, std::function<void()> fn) {
  tasks_->Go(std::move(name), [fn = std::move(fn)](const kit::Context&) { fn(); });
}

kit::Error Gateway::newClient(uint64_t epoch) {
  if (ctx_.IsDone()) return kit::NewError("cliente do WhatsApp indisponível");
  auto client = make_client_(ctx_, container_, std::make_shared<StderrLogger>("chatlane"));
  if (!client.ok()) return kit::Errorf("carregar o dispositivo do WhatsApp: %w", client.error());
  std::weak_ptr<Gateway> weak = weak_from_this();
  // The client's messages belong to the inbox as it is in `epoch`: once an
  // unlink has emptied it, the intake refuses them.
  auto cell = std::make_shared<std::atomic<uint64_t>>(epoch);
  (*client)->AddEventHandler(
      [weak, cell](const chatlane::events::Event& event, chatlane::types::ReceiptTicket& receipt) {
        if (auto self = weak.lock()) return self->onEvent(event, cell->load(), receipt);
        return true;
      });
  RestrictSessionFiles(data_dir_);
  link_->Install(*client, std::move(cell));
  return kit::Error();
}

std::shared_ptr<LinkClient> Gateway::RenewStaleClient() {
  // No unlink runs meanwhile: the epochs compared stay as they are read.
  const uint64_t epoch = inbox_->Epoch();
  Link::StaleClient stale = link_->Stale(epoch);
  if (!stale.client) return nullptr;
  kit::Error err = newClient(epoch);
  if (err) {
    Logf("erro ao recriar o cliente do WhatsApp: %v", err);
    stale.epoch->store(epoch);
  }
  return std::move(stale.client);
}

void Gateway::Close() {
  std::call_once(stop_once_, [this] {
    if (cancel_) cancel_();
    presence_->StopAllTyping();
    if (before_close_wait_) before_close_wait_();
    std::shared_ptr<LinkClient> client;
    {
      // An unlink or a renewal making a client finishes first (the
      // cancelled context ends an unlink's logout), and its client is
      // taken here; one that comes later finds the context done and makes
      // none. No client is installed after this.
      kit::MutexLock serial(disconnect_mu_);
      client = link_->Take();
    }
    if (client) client->Disconnect();
    // The gateway's tasks end with the root context; joined before the
    // client, the store and the owners go, since they may still use them.
    tasks_->Close();
    workers_->Close();
    // Holds that no writer will drain now (a Close from the destructor
    // finds the writer's reference gone): their receipts are withheld, and
    // the client's tasks waiting on them end.
    inbox_->ReleaseHeld();
    // The last reference: destroying the client joins its own tasks, which
    // may still touch the store.
    client.reset();
    // Shutting down: nothing is left to report a failed close to.
    if (container_) (void)container_->Close();
  });
}

std::shared_ptr<LinkClient> Gateway::CurrentClient() { return link_->Current(); }

State Gateway::StateCopy() { return inbox_->Copy(); }

uint64_t Gateway::StateWrites() { return inbox_->Writes(); }

uint64_t Gateway::PersistCalls() { return inbox_->PersistCalls(); }

Status Gateway::GetStatus() { return link_->GetStatus(); }

kit::Result<Status> Gateway::Pair() {
  // A client replaced by the renewal goes once no lock is held (its end
  // may wait on its handler).
  std::shared_ptr<LinkClient> replaced;
  Link::PairStart start;
  uint64_t generation;
  {
    // No unlink runs between the renewal and the start: the client marked
    // as pairing has its messages in the current epoch.
    kit::MutexLock serial(disconnect_mu_);
    replaced = RenewStaleClient();
    start = link_->StartPairing();
    generation = link_->Generation();
  }
  replaced.reset();
  // The pairing started is still the link's: no unlink (nor a Close) has
  // ended it and replaced or kept its client since.
  auto current = [&](const std::shared_ptr<LinkClient>& client) {
    return link_->Current() == client && link_->Generation() == generation;
  };
  if (start.status) {
    if (start.linked && !start.client->IsConnected()) {
      GoTask("reconnect", [client = start.client] { (void)client->Connect(); });
    }
    return *start.status;
  }
  std::shared_ptr<LinkClient> client = std::move(start.client);
  if (!client) {
    kit::Error err = kit::NewError("cliente do WhatsApp indisponível");
    link_->setPairError(err);
    return err;
  }
  if (!current(client)) return GetStatus();
  auto ch = client->GetQRChannel(ctx_);
  if (!ch.ok()) {
    link_->setPairError(ch.error());
    return ch.error();
  }
  std::weak_ptr<Gateway> weak = weak_from_this();
  GoTask("qr", [weak, ch = *ch] {
    if (auto self = weak.lock()) self->QRLoop(ch);
  });
  if (kit::Error err = client->Connect()) {
    link_->setPairError(err);
    return err;
  }
  {
    // An unlink that ran since the check above may have disconnected the
    // client before this connect, and kept it, in the epoch before the
    // unlink, when it could not make the next one: that client must not be
    // paired. An unlink after this disconnects it itself.
    kit::MutexLock serial(disconnect_mu_);
    if (!current(client)) client->Disconnect();
  }
  return GetStatus();
}

void Gateway::QRLoop(const std::shared_ptr<kit::Chan<QRChannelItem>>& ch) {
  for (;;) {
    auto item = ch->Recv(ctx_);
    if (!item.ok()) return;
    link_->OnQR(*item);
  }
}

kit::Error Gateway::Disconnect() {
  const uint64_t generation = link_->Generation();
  if (before_disconnect_wait_) before_disconnect_wait_();
  kit::MutexLock serial(disconnect_mu_);
  // Another Disconnect finished while this one waited: the link it saw is
  // gone already, and a second reset would drop the fresh client.
  if (link_->Generation() != generation) return kit::Error();
  std::shared_ptr<LinkClient> client = link_->Current();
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
  presence_->StopAllTyping();
  const uint64_t epoch = inbox_->Clear();
  groups_->Clear();
  link_->Reset();
  (void)inbox_->persist();
  // When no client can be made, the old one stays, in the old epoch: the
  // next Pair renews it.
  return newClient(epoch);
}

bool Gateway::onEvent(const chatlane::events::Event& event, uint64_t epoch, chatlane::types::ReceiptTicket& receipt) {
  namespace ev = chatlane::events;
  if (const ev::Message* msg = ev::Get<ev::Message>(event)) return intake_->OnMessage(*msg, epoch, receipt);
  if (ev::Get<ev::Connected>(event) != nullptr) {
    link_->ClearError();
    std::weak_ptr<Gateway> weak = weak_from_this();
    GoTask("available", [weak] {
      if (auto self = weak.lock()) self->presence_->sendAvailable();
    });
    GoTask("groups", [weak] {
      auto self = weak.lock();
      if (!self) return;
      auto groups = self->Groups();
      if (!groups.ok()) Logf("não foi possível carregar os grupos: %v", groups.error());
    });
  } else if (ev::Get<ev::LoggedOut>(event) != nullptr) {
    std::weak_ptr<Gateway> weak = weak_from_this();
    GoTask("logged-out", [weak] {
      if (auto self = weak.lock()) (void)self->Disconnect();
    });
  }
  return true;
}

std::vector<MessageDebug> Gateway::MessageEvents() { return debug_->Events(); }

kit::Result<std::vector<Group>> Gateway::Groups() { return groups_->Load(); }

kit::Result<std::vector<Group>> Gateway::Chats() { return groups_->Chats(); }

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
  inbox_->SetAllowed(kept);
  (void)inbox_->persist();
  return kit::Error();
}

std::vector<InboxItem> Gateway::Claim() {
  std::vector<InboxItem> claimed = inbox_->Claim(clock_->Now(), kLease, kClaimMax);
  if (!claimed.empty()) (void)inbox_->persist();
  for (const InboxItem& item : claimed) {
    if (item.IsGroup && item.Kind.empty()) presence_->startTyping(item.ChatID);
  }
  return claimed;
}

void Gateway::Release(const std::string& id) {
  std::string chat;
  bool found = inbox_->Release(id, &chat);
  if (found && !chat.empty()) presence_->stopTyping(chat);
  (void)inbox_->persist();
}

kit::Error Gateway::Reply(const std::string& id, const std::string& text) {
  InboxItem item = TRY(inbox_->BeginReply(id));
  if (item.Kind != "approval") {
    if (item.IsGroup) {
      kit::Error err = sender_->SendReply(text, item);
      presence_->stopTyping(item.ChatID);
      if (err) {
        inbox_->EndReply(id, /*sent=*/false);
        (void)inbox_->persist();
        return err;
      }
    } else {
      presence_->stopTyping(item.ChatID);
    }
    inbox_->EndReply(id, /*sent=*/true);
  }
  (void)inbox_->persist();
  return kit::Error();
}

kit::Error Gateway::Send(const std::string& chat_id, const std::string& text) { return sender_->Send(chat_id, text); }

kit::Error Gateway::SendReply(const std::string& text, const InboxItem& item) { return sender_->SendReply(text, item); }

kit::Result<std::string> Gateway::SendButtons(const std::string& chat_id, const std::string& text,
                                              const std::vector<Button>& buttons, bool allow_direct) {
  return sender_->SendButtons(chat_id, text, buttons, allow_direct);
}

kit::Result<std::unique_ptr<MediaSend>> Gateway::BeginMediaSend() { return sender_->BeginMediaSend(); }

kit::Result<std::string> Gateway::SendMedia(const MediaSend& send, const std::string& chat_id,
                                            const std::string& file_name, const std::string& mime_type,
                                            const std::string& caption, std::string data) {
  return sender_->SendMedia(send, chat_id, file_name, mime_type, caption, std::move(data));
}

kit::Result<std::string> Gateway::SendMedia(const std::string& chat_id, const std::string& file_name,
                                            const std::string& mime_type, const std::string& caption,
                                            std::string data) {
  std::unique_ptr<MediaSend> send = TRY(sender_->BeginMediaSend());
  return sender_->SendMedia(*send, chat_id, file_name, mime_type, caption, std::move(data));
}

kit::Result<std::string> Gateway::SendApproval(const std::string& id, const std::string& chat_id,
                                               const std::string& title, const std::string& body,
                                               const std::string& approve_label, const std::string& deny_label,
                                               const std::string& approver_id) {
  return sender_->SendApproval(id, chat_id, title, body, approve_label, deny_label, approver_id);
}

}  // namespace chatrelay
