// The query area's part of a Client: the core view over the Client and the
// components that own the area's state (the device and group caches, the
// privacy settings, the contact tokens). NewClient makes one; the Client
// keeps it as long as it lives.
//
// Thread safety: as the components'.
//
// Library: chatlane_queries (linked as part of chatlane_core).
#pragma once

#include "chatlane/queries/caches.h"
#include "chatlane/queries/core.h"
#include "chatlane/queries/privacysettings.h"
#include "chatlane/queries/tctoken.h"

namespace chatlane {
class Client;
}  // namespace chatlane

namespace chatlane::queries {

class ClientQueries final : public Core {
 public:
  explicit ClientQueries(Client& cli) : cli_(cli), privacy(*this), tokens(*this) {}

  kit::Result<NodePtr> SendIQ(const kit::Context& ctx, InfoQuery query) override;
  kit::Time Now() override;
  std::shared_ptr<store::Device> Device() override;
  waLog::Logger& Log() override;
  void DispatchEvent(const events::Event& evt) override;
  bool Go(std::string name, std::function<void(const kit::Context&)> fn) override;
  kit::Context BackgroundEventCtx() override;

 private:
  Client& cli_;

 public:
  DeviceCache devices;
  GroupCache groups;
  PrivacySettings privacy;
  ContactTokens tokens;
};

}  // namespace chatlane::queries
