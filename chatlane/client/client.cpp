#include "chatlane/client/client.h"

#include <exception>
#include <typeinfo>
#include <utility>

#include "chatlane/appstate/processor.h"
#include "chatlane/pairing/client_pairing.h"
#include "chatlane/queries/client_queries.h"
#include "chatlane/receive/client_glue.h"
#include "kit/format.h"

namespace chatlane {

namespace {

// The pool of short work: a few threads kept, more while work waits on the
// network (notification handlers, application event handlers), up to a cap
// beyond which work queues.
constexpr size_t kShortTaskWorkers = 2;
constexpr size_t kShortTaskMaxWorkers = 64;

}  // namespace

Client::Client(std::shared_ptr<waLog::Logger> log)
    : Log(log ? std::move(log) : waLog::DiscardLogger()),
      shortTasks(kit::Background(),
                 kit::ExecutorOptions{kShortTaskWorkers, kShortTaskMaxWorkers, 10 * kit::kSecond,
                                      [log = Log](std::string_view message) { log->Errorf("%s", message); }}),
      tasks(kit::Background(), [log = Log](std::string_view message) { log->Errorf("%s", message); }) {}

std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device> device, std::shared_ptr<waLog::Logger> log,
                                  ClientOptions options, ServiceSettings service) {
  std::shared_ptr<Client> cli(new Client(std::move(log)));
  cli->Store = std::move(device);
  cli->clock = options.Clock ? std::move(options.Clock) : kit::RealClock();
  cli->random = options.Random ? std::move(options.Random) : kit::SecureRandom();
  cli->rng = options.Rng ? std::move(options.Rng) : kit::GlobalRng();
  cli->Service = std::move(service);
  cli->receiveArea = std::make_shared<receive::ClientReceive>(*cli);
  cli->queries_ = std::make_unique<queries::ClientQueries>(*cli);
  cli->pairing_ = std::make_unique<pairing::ClientPairing>(*cli);

  // Request IDs start with two random numbers, so IDs of two sessions of
  // one device rarely meet.
  std::string prefix = cli->random->Bytes(2);
  cli->requests_.SetPrefix(kit::Sprintf("%d.%d-", static_cast<unsigned>(static_cast<uint8_t>(prefix[0])),
                                        static_cast<unsigned>(static_cast<uint8_t>(prefix[1]))));

  // One transport for all three clients: they share its trust set-up.
  auto transport = NewHTTPTransport(cli->Service.ChatRootCAsPEM, cli->Service.MediaRootCAsPEM);
  cli->mediaHTTP = std::make_shared<const HTTPClient>(transport, HTTPHosts::kMedia);
  cli->websocketHTTP = std::make_shared<const HTTPClient>(transport, HTTPHosts::kChat);
  cli->preLoginHTTP = std::make_shared<const HTTPClient>(transport, HTTPHosts::kChat);

  cli->recvLog = cli->Log->Sub("Recv");
  cli->sendLog = cli->Log->Sub("Send");
  cli->appStateProc = appstate::NewProcessor(cli->Store, cli->Log->Sub("AppState"));
  cli->GetMessageForRetry = [](const types::JID&, const types::JID&, const std::string&) {
    return std::shared_ptr<WAWebProtobufsE2E::Message>();
  };
  cli->conn.paired = cli->Store && !cli->Store->GetJID().IsEmpty();

  Client* c = cli.get();
  auto bind = [c](void (Client::*fn)(const kit::Context&, const NodePtr&)) {
    return nodeHandler([c, fn](const kit::Context& ctx, const NodePtr& node) { (c->*fn)(ctx, node); });
  };
  cli->nodeHandlers = {
      {"message", bind(&Client::handleEncryptedMessage)},
      {"status", bind(&Client::handleUnencryptedMessage)},
      {"appdata", bind(&Client::handleEncryptedMessage)},
      {"receipt", bind(&Client::handleReceipt)},
      {"call", bind(&Client::handleCallEvent)},
      {"chatstate", bind(&Client::handleChatState)},
      {"presence", bind(&Client::handlePresence)},
      {"notification", bind(&Client::handleNotification)},
      {"success", bind(&Client::handleConnectSuccess)},
      {"failure", bind(&Client::handleConnectFailure)},
      {"stream:error", bind(&Client::handleStreamError)},
      {"iq", bind(&Client::handleIQ)},
      {"ib", bind(&Client::handleIB)},
  };
  return cli;
}

Client::~Client() { Close(); }

bool Client::enterDisconnectCallback() {
  std::lock_guard<std::mutex> lk(callbackMu_);
  if (closing_) return false;
  callbacksRunning_++;
  return true;
}

void Client::leaveDisconnectCallback() {
  std::lock_guard<std::mutex> lk(callbackMu_);
  if (--callbacksRunning_ == 0) callbacksDone_.notify_all();
}

void Client::Close() {
  // Nothing may reconnect or wait for a reconnect from here on.
  expectDisconnect();
  {
    // A callback under way ends soon: the disconnect is expected now.
    std::unique_lock<std::mutex> lk(callbackMu_);
    closing_ = true;
    callbacksDone_.wait(lk, [this] { return callbacksRunning_ == 0; });
  }
  std::shared_ptr<ClientSocket> sock;
  kit::CancelFunc cancel_connect;
  {
    auto held = conn.LockExclusive();
    sock = std::move(held->socket);
    cancel_connect = std::move(held->connectCancel);
  }
  if (cancel_connect) cancel_connect();
  if (sock) sock->Stop(true, false);
  clearResponseWaiters(xmlStreamEndNode());
  tasks.Close();
  shortTasks.Close();
}

types::JID Client::getOwnID() const { return Store ? Store->GetJID() : types::JID(); }

types::JID Client::getOwnLID() const { return Store ? Store->GetLID() : types::JID(); }

uint32_t Client::AddEventHandler(EventHandler handler) {
  return AddEventHandlerWithSuccessStatus([h = std::move(handler)](const events::Event& evt) {
    h(evt);
    return true;
  });
}

uint32_t Client::AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler) {
  return eventHandlers_.Add(std::move(handler));
}

bool Client::RemoveEventHandler(uint32_t id) { return eventHandlers_.Remove(id); }

bool Client::dispatchEvent(const events::Event& evt) { return eventHandlers_.Dispatch(evt, *Log); }

// Connection events (the only ones dispatched this way) keep the order in
// which they were raised.
void Client::goDispatchEvent(events::Event evt) {
  goShortTask(
      "dispatch", [this, evt = std::move(evt)] { dispatchEvent(evt); }, "connection-events");
}

bool Client::goShortTask(std::string name, std::function<void()> fn, std::string key) {
  auto task = [fn = std::move(fn)](const kit::Context&) { fn(); };
  if (key.empty()) return shortTasks.Submit(std::move(name), std::move(task));
  return shortTasks.SubmitKeyed(std::move(key), std::move(name), std::move(task));
}

// ---- BEGIN media façade ----------------------------------------------------

}  // namespace chatlane

namespace chatlane::media {

// The client core as the media component sees it.
class ClientMediaCore : public Core {
 public:
  // `tls` is the media client's trust set, fixed when the client is made.
  ClientMediaCore(Client* cli, socket::HTTPClientConfig tls) : cli_(cli), tls_(std::move(tls)) {}
  kit::Result<std::shared_ptr<const binary::Node>> SendIQ(const kit::Context& ctx, std::string_view xmlns,
                                                          std::string_view type, const types::JID& to,
                                                          binary::Value content) override {
    InfoQuery q;
    q.Namespace = std::string(xmlns);
    q.Type = std::string(type);
    q.To = to;
    q.Content = std::move(content);
    return cli_->sendIQ(ctx, std::move(q));
  }
  void DispatchEvent(const events::Event& evt) override { cli_->dispatchEvent(evt); }
  socket::HTTPClientConfig MediaTLS() override { return tls_; }
  std::string UserAgent() override {
    return cli_->MessengerConfig ? cli_->MessengerConfig->UserAgent : cli_->UserAgent;
  }
  std::string CompanionMetaNonce() override {
    if (!cli_->Store) return {};
    std::shared_lock<std::shared_mutex> lk(cli_->Store->mu);
    return cli_->Store->CompanionMetaNonce;
  }
  bool IsMessenger() override { return cli_->MessengerConfig != nullptr; }

 private:
  Client* cli_;
  socket::HTTPClientConfig tls_;
};

}  // namespace chatlane::media

namespace chatlane {

media::Media& Client::mediaComponent() {
  std::call_once(mediaOnce, [this] {
    mediaCore =
        std::make_unique<media::ClientMediaCore>(this, mediaHTTP ? mediaHTTP->TLS() : socket::HTTPClientConfig{});
    mediaImpl = std::make_unique<media::Media>(mediaCore.get(), clock, random, Log->Sub("Media"));
  });
  return *mediaImpl;
}

std::pair<media::UploadResponse, kit::Error> Client::Upload(const kit::Context& ctx, std::string_view plaintext,
                                                            const media::MediaType& app_info) {
  media::UploadResponse resp;
  kit::Error err = mediaComponent().upload(ctx, plaintext, app_info, &resp);
  return {std::move(resp), std::move(err)};
}

kit::Result<media::UploadResponse> Client::UploadOwned(const kit::Context& ctx, std::string plaintext,
                                                       const media::MediaType& app_info) {
  return mediaComponent().UploadOwned(ctx, std::move(plaintext), app_info);
}

kit::Error Client::DeleteMedia(const kit::Context& ctx, const media::MediaType& app_info, std::string_view direct_path,
                               std::string_view enc_handle, std::string_view file_enc_sha256) {
  return mediaComponent().DeleteMedia(ctx, app_info, direct_path, enc_handle, file_enc_sha256);
}

kit::Error Client::Download(const kit::Context& ctx, const media::DownloadableMessage& msg, std::string* data) {
  return mediaComponent().Download(ctx, msg, data);
}

kit::Error Client::DownloadMediaWithPath(const kit::Context& ctx, std::string_view direct_path,
                                         std::optional<std::string_view> enc_file_hash, bool keep_missing_hash,
                                         std::optional<std::string_view> file_hash, std::string_view media_key,
                                         const media::MediaType& media_type, std::string_view mms_type,
                                         std::string* data) {
  return mediaComponent().DownloadMediaWithPath(ctx, direct_path, enc_file_hash, keep_missing_hash, file_hash,
                                                media_key, media_type, mms_type, data);
}

kit::Result<std::shared_ptr<const media::MediaConn>> Client::refreshMediaConn(const kit::Context& ctx, bool force) {
  return mediaComponent().refreshMediaConn(ctx, force);
}

void Client::handleMediaRetryNotification(const kit::Context& ctx, const NodePtr& node) {
  if (node) mediaComponent().handleMediaRetryNotification(ctx, *node);
}

// ---- END media façade ------------------------------------------------------

}  // namespace chatlane
