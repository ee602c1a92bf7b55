// testsupport::FakeServices: core::Services for tests, fuzz targets and
// benchmarks of one area's component, without a client or a connection.
//
// It is what a test sets it to: the device record, the clock, the logger,
// the background context; events go to `on_event` (or nowhere), tasks run
// on its own task group (or, with `run_tasks` false, are refused, so the
// component does the work on the calling task where it may). There is no
// connection: SendNode and SendIQ fail with ErrWebsocketNotConnected, and
// so do the request steps, unless `on_node` (SendNode and
// sendNodeAndGetData, which then gives an empty frame) or `on_iq` answer;
// the waiters are `requests`, a real table a test may answer through.
//
// Set the public members before building a component with it; Close()
// (also run by the destructor) cancels and joins the tasks it started.
//
// Thread safety: as core::Services, once set up; `on_event` is called on
// the dispatching task.
//
// Library: header only; link chatlane_core.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "chatlane/core/errors.h"
#include "chatlane/core/request.h"
#include "chatlane/core/services.h"
#include "kit/select.h"
#include "kit/task_group.h"

namespace chatlane::testsupport {

class FakeServices : public core::Services {
 public:
  FakeServices() = default;
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;
  ~FakeServices() override { Close(); }

  // Cancels and joins the tasks started with Go and GoShort; later ones
  // are refused.
  void Close() { tasks_.Close(); }

  kit::Error SendNode(const kit::Context& ctx, const binary::Node& node) override {
    if (on_node) return on_node(ctx, node);
    return ErrWebsocketNotConnected;
  }
  kit::Result<NodePtr> SendIQ(const kit::Context& ctx, InfoQuery query) override {
    if (on_iq) return on_iq(ctx, std::move(query));
    return ErrWebsocketNotConnected;
  }
  std::string generateRequestID() override { return requests.NextID(); }
  kit::Result<std::string> sendNodeAndGetData(const kit::Context& ctx, const binary::Node& node) override {
    if (kit::Error err = SendNode(ctx, node)) return err;
    return std::string();
  }
  std::shared_ptr<ResponseSlot> waitResponse(const std::string& id) override { return requests.Wait(id); }
  void cancelResponse(const std::string& id, const std::shared_ptr<ResponseSlot>& slot) override {
    requests.Cancel(id, slot);
  }
  kit::Result<NodePtr> WaitForReply(const kit::Context& ctx, const std::shared_ptr<ResponseSlot>& slot,
                                    kit::Duration timeout) override {
    kit::Select sel(clock);
    const int reply = sel.Event(slot->Ready());
    const int done = sel.Context(ctx);
    if (timeout > kit::Duration()) sel.Timer(timeout);
    const int which = sel.Wait();
    if (which == reply) return slot->Node() ? slot->Node() : xmlStreamEndNode();
    if (which == done) return ctx.Err();
    return ErrIQTimedOut;
  }
  // There is no connection to come back.
  kit::Result<NodePtr> retryFrame(const kit::Context&, const std::string& req_type, const std::string&,
                                  const NodePtr& disconnect_node, kit::Duration, const std::string&) override {
    return NewDisconnectedError(req_type, disconnect_node);
  }
  kit::Result<std::shared_ptr<ResponseSlot>> sendIQAsync(const kit::Context&, InfoQuery) override {
    return ErrWebsocketNotConnected;
  }
  // Hands `evt` to `on_event`; an exception it throws goes to the caller.
  kit::Error DispatchEvent(const events::Event& evt) override {
    if (on_event) on_event(evt);
    return {};
  }
  // No handler takes tickets here: as DispatchEvent.
  kit::Error DispatchEventWithReceipt(const events::Event& evt, types::ReceiptHolds&) override {
    return DispatchEvent(evt);
  }
  bool Go(std::string name, std::function<void(const kit::Context&)> fn) override {
    if (!run_tasks) return false;
    return tasks_.Go(std::move(name), std::move(fn));
  }
  // Each piece of short work on a task of its own: the key's ordering is
  // not kept.
  bool GoShort(std::string name, std::function<void()> fn, std::string) override {
    if (!run_tasks) return false;
    return tasks_.Go(std::move(name), [fn = std::move(fn)](const kit::Context&) { fn(); });
  }
  kit::Context BackgroundContext() override { return background; }
  const std::shared_ptr<kit::Clock>& Clock() override { return clock; }
  kit::RandomSource& Random() override { return *random; }
  const std::shared_ptr<store::Device>& Store() override { return device; }
  waLog::Logger& Log() override { return *log; }
  types::JID OwnID() override { return device ? device->GetJID() : types::JID(); }
  types::JID OwnLID() override { return device ? device->GetLID() : types::JID(); }

  std::shared_ptr<store::Device> device;
  std::shared_ptr<kit::Clock> clock = kit::RealClock();
  std::shared_ptr<kit::RandomSource> random = kit::SecureRandom();
  std::shared_ptr<waLog::Logger> log = waLog::DiscardLogger();
  kit::Context background = kit::Background();
  std::function<void(const events::Event&)> on_event;
  std::function<kit::Error(const kit::Context&, const binary::Node&)> on_node;
  std::function<kit::Result<NodePtr>(const kit::Context&, InfoQuery)> on_iq;
  bool run_tasks = true;
  RequestTable requests;

 private:
  kit::TaskGroup tasks_;
};

}  // namespace chatlane::testsupport
