// The core's construction and end, its tasks, event dispatch and what it
// was built with.
#include "chatlane/core/core.h"

#include <utility>

#include "kit/format.h"

namespace chatlane::core {

namespace {

// The pool of short work: a few threads kept, more while work waits on the
// network (notification handlers, application event handlers), up to a cap
// beyond which work queues.
constexpr size_t kShortTaskWorkers = 2;
constexpr size_t kShortTaskMaxWorkers = 64;

std::shared_ptr<waLog::Logger> OrDiscard(std::shared_ptr<waLog::Logger> log) {
  return log ? std::move(log) : waLog::DiscardLogger();
}

}  // namespace

Core::Core(Options options, Peers& connection, const ClientSettings& settings)
    : connection_(connection),
      settings_(settings),
      store_(std::move(options.store)),
      log_(OrDiscard(std::move(options.log))),
      recvLog_(log_->Sub("Recv")),
      sendLog_(log_->Sub("Send")),
      clock_(std::move(options.clock)),
      random_(std::move(options.random)),
      rng_(std::move(options.rng)),
      mediaHTTP_(std::make_shared<const HTTPClient>(options.transport, HTTPHosts::kMedia)),
      websocketHTTP_(std::make_shared<const HTTPClient>(options.transport, HTTPHosts::kChat)),
      preLoginHTTP_(std::make_shared<const HTTPClient>(options.transport, HTTPHosts::kChat)),
      short_tasks_(kit::Background(),
                   kit::ExecutorOptions{kShortTaskWorkers, kShortTaskMaxWorkers, 10 * kit::kSecond,
                                        [log = log_](std::string_view message) { log->Errorf("%s", message); }}),
      tasks_(kit::Background(), [log = log_](std::string_view message) { log->Errorf("%s", message); }) {
  // Request IDs start with two random numbers, so IDs of two sessions of
  // one device rarely meet.
  std::string prefix = random_->Bytes(2);
  requests_.SetPrefix(kit::Sprintf("%d.%d-", static_cast<unsigned>(static_cast<uint8_t>(prefix[0])),
                                   static_cast<unsigned>(static_cast<uint8_t>(prefix[1]))));
}

Core::~Core() { Close(); }

void Core::Close() {
  tasks_.Close();
  short_tasks_.Close();
}

kit::Error Core::SendNode(const kit::Context& ctx, const binary::Node& node) {
  auto r = sendNodeAndGetData(ctx, node);
  return r.ok() ? kit::Error() : r.error();
}

kit::Error Core::DispatchEvent(const events::Event& evt) { return eventHandlers_.Dispatch(evt, *log_); }

kit::Error Core::DispatchEventWithReceipt(const events::Event& evt, types::ReceiptHolds& receipt) {
  return eventHandlers_.Dispatch(evt, *log_, &receipt);
}

// Connection events (the only ones dispatched this way) keep the order in
// which they were raised.
void Core::GoDispatchEvent(events::Event evt) {
  GoShort(
      "dispatch", [this, evt = std::move(evt)] { (void)DispatchEvent(evt); }, "connection-events");
}

bool Core::Go(std::string name, std::function<void(const kit::Context&)> fn) {
  return tasks_.Go(std::move(name), std::move(fn));
}

bool Core::GoShort(std::string name, std::function<void()> fn, std::string key) {
  auto task = [fn = std::move(fn)](const kit::Context&) { fn(); };
  if (key.empty()) return short_tasks_.Submit(std::move(name), std::move(task));
  return short_tasks_.SubmitKeyed(std::move(key), std::move(name), std::move(task));
}

types::JID Core::OwnID() { return store_ ? store_->GetJID() : types::JID(); }

types::JID Core::OwnLID() { return store_ ? store_->GetLID() : types::JID(); }

}  // namespace chatlane::core
