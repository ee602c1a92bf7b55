#include "chatlane/client/client.h"

#include "chatlane/receive/client_glue.h"

#include <exception>
#include <typeinfo>
#include <utility>
#include <variant>

#include "kit/format.h"

namespace chatlane {

namespace {

std::atomic<uint32_t> handlerIDCounter{0};

// The last component of a C++ type name: "chatlane::events::Message" gives
// "Message".
std::string shortTypeName(std::string full) {
  size_t angle = full.find('<');
  size_t colon = full.rfind("::", angle);
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

}  // namespace

uint32_t nextHandlerID() { return handlerIDCounter.fetch_add(1) + 1; }

std::string eventTypeName(const events::Event& evt) {
  return std::visit(
      [](const auto& ptr) {
        using T = typename std::decay_t<decltype(ptr)>::element_type;
        return "*events." + shortTypeName(kit::TypeName<std::remove_cv_t<T>>::Get());
      },
      evt);
}

Client::Client(std::shared_ptr<waLog::Logger> log)
    : Log(log ? std::move(log) : waLog::DiscardLogger()),
      eventHandlers(std::make_shared<const std::vector<wrappedEventHandler>>()),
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

  // Request IDs start with two random numbers, so IDs of two sessions of
  // one device rarely meet.
  std::string prefix = cli->random->Bytes(2);
  cli->uniqueID = kit::Sprintf("%d.%d-", static_cast<unsigned>(static_cast<uint8_t>(prefix[0])),
                               static_cast<unsigned>(static_cast<uint8_t>(prefix[1])));

  // One transport for all three clients: they share its trust set-up.
  auto transport = NewHTTPTransport(cli->Service.ChatRootCAsPEM, cli->Service.MediaRootCAsPEM);
  cli->mediaHTTP = std::make_shared<const HTTPClient>(transport, HTTPHosts::kMedia);
  cli->websocketHTTP = std::make_shared<const HTTPClient>(transport, HTTPHosts::kChat);
  cli->preLoginHTTP = std::make_shared<const HTTPClient>(transport, HTTPHosts::kChat);

  cli->recvLog = cli->Log->Sub("Recv");
  cli->sendLog = cli->Log->Sub("Send");
  cli->appStateProc = appstate::NewProcessor(cli->Store, cli->Log->Sub("AppState"));
  cli->socketWait = std::make_shared<kit::Event>();
  cli->GetMessageForRetry = [](const types::JID&, const types::JID&, const std::string&) {
    return std::shared_ptr<WAWebProtobufsE2E::Message>();
  };
  cli->paired = cli->Store && !cli->Store->GetJID().IsEmpty();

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

Client::~Client() {
  // Nothing may reconnect or wait for a reconnect from here on.
  expectDisconnect();
  std::shared_ptr<ClientSocket> sock;
  {
    std::unique_lock<std::shared_mutex> lk(socketLock);
    sock = std::move(socket);
  }
  if (sock) sock->Stop(true, false);
  clearResponseWaiters(xmlStreamEndNode());
  tasks.Close();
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
  uint32_t id = nextHandlerID();
  std::lock_guard<std::mutex> lk(eventHandlersLock);
  auto next = std::make_shared<std::vector<wrappedEventHandler>>(*eventHandlers);
  next->push_back(wrappedEventHandler{std::move(handler), id});
  eventHandlers = std::move(next);
  return id;
}

bool Client::RemoveEventHandler(uint32_t id) {
  std::lock_guard<std::mutex> lk(eventHandlersLock);
  for (size_t i = 0; i < eventHandlers->size(); i++) {
    if ((*eventHandlers)[i].id != id) continue;
    auto next = std::make_shared<std::vector<wrappedEventHandler>>(*eventHandlers);
    next->erase(next->begin() + static_cast<ptrdiff_t>(i));
    eventHandlers = std::move(next);
    return true;
  }
  return false;
}

bool Client::dispatchEvent(const events::Event& evt) {
  std::shared_ptr<const std::vector<wrappedEventHandler>> handlers;
  {
    std::lock_guard<std::mutex> lk(eventHandlersLock);
    handlers = eventHandlers;
  }
  for (const wrappedEventHandler& h : *handlers) {
    try {
      if (!h.fn(evt)) return true;
    } catch (const std::exception& e) {
      // A handler that failed did not handle the event: the caller must not
      // act as if it had (no delivery receipt for a message, for one).
      Log->Errorf(
          "Event handler panicked while handling a %s: %v\n%s", eventTypeName(evt), e.what(),
          kit::Sprintf("exception %s thrown by event handler %d", kit::fmt_detail::Demangle(typeid(e).name()), h.id));
      return true;
    } catch (...) {
      Log->Errorf("Event handler panicked while handling a %s: %v\n%s", eventTypeName(evt), "unknown exception",
                  kit::Sprintf("thrown by event handler %d", h.id));
      return true;
    }
  }
  return false;
}

void Client::goDispatchEvent(events::Event evt) {
  tasks.Go("dispatch", [this, evt = std::move(evt)](const kit::Context&) { dispatchEvent(evt); });
}

}  // namespace chatlane
