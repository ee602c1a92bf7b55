// The Client's implementation of core::Services (chatlane/core/services.h):
// the services the areas' components are built with, over the Client's own
// operations and state. NewClient makes one before the areas; the Client
// keeps it as long as it lives.
//
// While the core's operations are still the Client's, this is the one place
// they are lent to the areas; as they move into chatlane/core/, the
// services move with them.
//
// Thread safety: as core::Services.
//
// Library: chatlane_client (linked as part of chatlane_core).
#pragma once

#include "chatlane/core/services.h"

namespace chatlane {

class Client;

class ClientServices final : public core::Services {
 public:
  explicit ClientServices(Client& cli) : cli_(cli) {}

  kit::Error SendNode(const kit::Context& ctx, const binary::Node& node) override;
  kit::Result<NodePtr> SendIQ(const kit::Context& ctx, InfoQuery query) override;
  kit::Error DispatchEvent(const events::Event& evt) override;
  kit::Error DispatchEventWithReceipt(const events::Event& evt, types::ReceiptHolds& receipt) override;
  bool Go(std::string name, std::function<void(const kit::Context&)> fn) override;
  bool GoShort(std::string name, std::function<void()> fn, std::string key) override;
  kit::Context BackgroundContext() override;
  const std::shared_ptr<kit::Clock>& Clock() override;
  kit::RandomSource& Random() override;
  const std::shared_ptr<store::Device>& Store() override;
  waLog::Logger& Log() override;
  types::JID OwnID() override;
  types::JID OwnLID() override;

 private:
  Client& cli_;
};

}  // namespace chatlane
