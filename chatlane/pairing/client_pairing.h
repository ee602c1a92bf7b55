// The pairing area's part of a Client: the core view over the Client and
// the linking component. NewClient makes one; the Client keeps it as long
// as it lives.
//
// Thread safety: as the linking component's (linking.h): every operation
// may be called from any task; the view holds no lock of its own.
//
// Library: chatlane_pairing (linked as part of chatlane_core).
#pragma once

#include "chatlane/pairing/linking.h"

namespace chatlane {
class Client;
}  // namespace chatlane

namespace chatlane::pairing {

class ClientPairing final : public Core {
 public:
  explicit ClientPairing(Client& cli) : cli_(cli), linking(*this) {}

  kit::Result<NodePtr> SendIQ(const kit::Context& ctx, InfoQuery query) override;
  kit::Time Now() override;
  kit::RandomSource& Random() override;
  std::shared_ptr<store::Device> Device() override;
  waLog::Logger& Log() override;
  void DispatchEvent(const events::Event& evt) override;
  void SetUnpaired() override;

 private:
  Client& cli_;

 public:
  Linking linking;
};

}  // namespace chatlane::pairing
