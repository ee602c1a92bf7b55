// The send area's part of a Client: the core interface over the Client and
// the area's components (the prekeys so far). The Client makes one on first
// use and keeps it as long as it lives.
//
// Thread safety: as the components'.
//
// Library: chatlane_send (linked as part of chatlane_core).
#pragma once

#include "chatlane/send/core.h"
#include "chatlane/send/prekeys.h"

namespace chatlane {
class Client;
}  // namespace chatlane

namespace chatlane::send {

class ClientArea final : public Core {
 public:
  explicit ClientArea(Client& cli) : cli_(cli), preKeys(*this) {}

  kit::Error SendNode(const kit::Context& ctx, const binary::Node& node) override;
  kit::Result<NodePtr> SendIQ(const kit::Context& ctx, InfoQuery query) override;
  kit::Time Now() override;
  kit::RandomSource& Random() override;
  std::shared_ptr<store::Device> Device() override;
  waLog::Logger& Log() override;
  void PreKeysUploaded() override;

 private:
  Client& cli_;

 public:
  PreKeys preKeys;
};

}  // namespace chatlane::send
