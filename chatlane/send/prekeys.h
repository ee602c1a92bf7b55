// Prekeys: the device's stock of one-time prekeys on the service (the count
// query and the upload), the bundle fetch for other devices, and the node
// codecs of prekeys and bundles, which the retry receipts use too.
//
// Wire format (info queries in the namespace "encrypt" to the server):
//   count:  get, <count/>; the answer's <count value="N"/>
//   upload: set, <registration>4 bytes BE</registration><type>05</type>
//           <identity>32 bytes</identity><list><key>...</key>...</list><skey>...</skey>
//   key:    <key><id>3 bytes BE</id><value>32 bytes</value></key>; a signed
//           key is <skey> with a third child <signature>64 bytes</signature>
//   fetch:  get, <key><user jid="DEVICE" reason="identity"/>...</key>; the
//           answer's <list><user jid="DEVICE">bundle</user>...</list>, a bundle
//           being [<error/>] <registration/> [<keys>] <identity/> [<key/>] <skey/> [</keys>]
//
// Thread safety: the codecs are pure functions. PreKeys may be used from
// any task: uploads are serialised by its own lock (uploadPreKeysLock), held
// across the whole upload including its queries; it is never taken under
// another lock of the client. The count query and the fetch take no lock.
//
// Library: chatlane_send (linked as part of chatlane).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/core/services.h"
#include "chatlane/types/jid.h"
#include "chatlane/util/keys/keys.h"
#include "kit/error.h"
#include "kit/event.h"
#include "kit/result.h"
#include "kit/time.h"
#include "signal/keys/prekey/bundle.h"

namespace chatlane {

// One-time prekeys in the first upload of a fresh account, and in each later one.
inline constexpr uint32_t kWantedPreKeyCount = 812;
inline constexpr uint32_t kMinPreKeyUploadCount = 50;
// After a completed upload, another within this window first asks the
// server, and is cancelled when the server holds this many keys or more.
inline constexpr kit::Duration kPreKeyRaceGuardWindow = 10 * kit::kMinute;
inline constexpr int kPreKeyRaceGuardCount = 50;
// The key-type byte sent with the identity key (Curve25519).
inline constexpr uint8_t kDjbKeyType = 5;

using Bundle = signal_protocol::keys::prekey::Bundle;

// The fetch result of one device: a bundle, or the error of that device.
struct preKeyResp {
  std::shared_ptr<const Bundle> bundle;
  kit::Error err;
};

binary::Node preKeyToNode(const keys::PreKey& key);
std::vector<binary::Node> preKeysToNodes(const std::vector<keys::PreKey>& keys);
// A prekey node's ID, public key and (on an `skey` node) signature. The key
// pair has no private half.
kit::Result<keys::PreKey> nodeToPreKey(const binary::Node& node);
// A bundle from a `user` node of a fetch answer (or any node with the bundle
// children); `deviceID` is the device number of the device it is for.
kit::Result<std::shared_ptr<const Bundle>> nodeToPreKeyBundle(uint32_t deviceID, const binary::Node& node);

namespace send {

// The count query, the upload and the fetch, with the upload lock and the
// time of the last completed upload. Built with the core's services (the
// queries, the clock, the store, the logger) and the event it sets after
// each completed upload (the Client's PreKeysUploaded).
class PreKeys {
 public:
  PreKeys(core::Services& services, kit::Event& uploaded) : services_(services), uploaded_(uploaded) {}
  PreKeys(const PreKeys&) = delete;
  PreKeys& operator=(const PreKeys&) = delete;

  // How many one-time prekeys the server holds for this device.
  kit::Result<int> getServerPreKeyCount(const kit::Context& ctx);
  // Uploads 812 new one-time prekeys (initialUpload) or 50; every outcome
  // is logged, none returned.
  void uploadPreKeys(const kit::Context& ctx, bool initialUpload);
  // One request for the bundles of `jids`; per-device failures in the map.
  kit::Result<std::unordered_map<types::JID, preKeyResp>> fetchPreKeys(const kit::Context& ctx,
                                                                       const std::vector<types::JID>& jids);
  // The same with every failure logged; failed devices are left out.
  std::unordered_map<types::JID, std::shared_ptr<const Bundle>> fetchPreKeysNoError(
      const kit::Context& ctx, const std::vector<types::JID>& jids);

  // The time of the last completed upload; zero before the first.
  kit::Time lastPreKeyUpload();

 private:
  core::Services& services_;
  kit::Event& uploaded_;
  std::mutex uploadPreKeysLock_;
  kit::Time lastPreKeyUpload_;  // under uploadPreKeysLock
};

}  // namespace send
}  // namespace chatlane
