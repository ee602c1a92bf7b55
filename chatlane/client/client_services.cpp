/*
 * Carries each call that an area's component makes on core::Services over to the Client it was
 * built with, and keeps nothing but a reference to that Client. Sends, requests and tasks go to
 * the Client's own methods, and events to its handler list. The clock, random source, store and
 * logger are lent by reference, so a component must not use them once the Client is gone.
 */
#include "chatlane/client/client_services.h"

#include <utility>

#include "chatlane/client/client.h"

namespace chatlane {

kit::Error ClientServices::SendNode(const kit::Context& ctx, const binary::Node& node) {
  return cli_.sendNode(ctx, node);
}

kit::Result<NodePtr> ClientServices::SendIQ(const kit::Context& ctx, InfoQuery query) {
  return cli_.sendIQ(ctx, std::move(query));
}

kit::Error ClientServices::DispatchEvent(const events::Event& evt) {
  return cli_.eventHandlers_.Dispatch(evt, *cli_.Log);
}

kit::Error ClientServices::DispatchEventWithReceipt(const events::Event& evt, types::ReceiptHolds& receipt) {
  // Passing the receipt lets handlers take tickets on it; the plain dispatch above gives them
  // empty tickets.
  return cli_.eventHandlers_.Dispatch(evt, *cli_.Log, &receipt);
}

bool ClientServices::Go(std::string name, std::function<void(const kit::Context&)> fn) {
  return cli_.tasks.Go(std::move(name), std::move(fn));
}

bool ClientServices::GoShort(std::string name, std::function<void()> fn, std::string key) {
  return cli_.goShortTask(std::move(name), std::move(fn), std::move(key));
}

kit::Context ClientServices::BackgroundContext() { return cli_.BackgroundEventCtx; }

const std::shared_ptr<kit::Clock>& ClientServices::Clock() { return cli_.clock; }

kit::RandomSource& ClientServices::Random() { return *cli_.random; }

const std::shared_ptr<store::Device>& ClientServices::Store() { return cli_.Store; }

waLog::Logger& ClientServices::Log() { return *cli_.Log; }

types::JID ClientServices::OwnID() { return cli_.getOwnID(); }

types::JID ClientServices::OwnLID() { return cli_.getOwnLID(); }

}  // namespace chatlane
