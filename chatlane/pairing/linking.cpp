// The ADV secret of linking; the phone-code and passkey steps are in
// pair_code.cpp and pair_passkey.cpp.
#include "chatlane/pairing/linking.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "kit/encoding.h"

namespace chatlane::pairing {

std::string Linking::GetAdvSecret() const {
  std::shared_ptr<store::Device> device = services_.Store();
  std::shared_lock<std::shared_mutex> lk(device->mu);
  return device->AdvSecretKey;
}

std::string Linking::SwapAdvSecret(std::string next) {
  std::shared_ptr<store::Device> device = services_.Store();
  std::unique_lock<std::shared_mutex> lk(device->mu);
  std::swap(device->AdvSecretKey, next);
  return next;
}

void Linking::rotateADVSecret(const kit::Context&) {
  std::string next = services_.Random().Bytes(32);
  std::string old = SwapAdvSecret(next);
  // A report: nothing here depends on whether a handler took it.
  (void)services_.DispatchEvent(
      events::MakeEvent(events::RotateADVSecret{kit::Base64Encode(old), kit::Base64Encode(next)}));
}

}  // namespace chatlane::pairing
