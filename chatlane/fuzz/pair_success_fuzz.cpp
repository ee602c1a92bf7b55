// Feeds arbitrary device-identity bytes through the pair-success checks:
// the identity container, its HMAC, the signed identity, the identity
// details, the account signature and the device signature. When the first
// byte is odd, the container's HMAC is replaced by the right one, so the
// input reaches the inner decoders and the signature check instead of
// stopping at the HMAC.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "chatlane/testsupport/client_peer.h"
#include "chatlane/client/client.h"
#include "chatlane/pairing/pair.h"
#include "chatlane/proto/protoutil.h"

namespace {

struct Harness {
  std::shared_ptr<chatlane::Client> cli;
  Harness() {
    auto dev = std::make_shared<chatlane::store::Device>();
    dev->IdentityKey = chatlane::keys::NewKeyPair();
    dev->NoiseKey = chatlane::keys::NewKeyPair();
    dev->AdvSecretKey = std::string(32, 'a');
    cli = chatlane::NewClient(dev, nullptr);
  }
};

Harness& H() {
  static Harness* h = new Harness();  // lives for the whole run
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Harness& h = H();
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    WAAdv::ADVSignedDeviceIdentityHMAC container;
    if (container.ParsePartialFromString(in)) {
      container.set_hmac(
          chatlane::pairing::AdvIdentityHMAC(chatlane::testsupport::ClientTestPeer(*h.cli).linking().GetAdvSecret(),
                                             container.details(), container.accounttype() == WAAdv::HOSTED));
      in = container.SerializePartialAsString();
    }
  }
  chatlane::pairing::PairDetails details{"biz", "android", {"1", 0, 2, 0, "s.whatsapp.net"}, {"3", 0, 2, 0, "lid"}};
  (void)chatlane::testsupport::ClientTestPeer(*h.cli).pairing().handlePair(kit::Background(), in, "fuzz", details);
  // Whatever happened, the record is an unpaired one again.
  if (!chatlane::testsupport::ClientTestPeer(*h.cli).core().OwnID().IsEmpty() || h.cli->Store->Account.has_value())
    __builtin_trap();
  return 0;
}
