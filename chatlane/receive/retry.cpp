// Outgoing retry receipts, their counters, and the requests to the own
// phone with their cancellable delays.
#include "chatlane/receive/retry.h"

#include <tuple>
#include <utility>
#include <vector>

#include "chatlane/binary/attrs.h"
#include "chatlane/client/select.h"
#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/receive/message.h"
#include "chatlane/send/prekeys.h"

namespace chatlane::receive {

using binary::Bytes;
using binary::Node;
using binary::Nodes;

namespace {

std::string BigEndian32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  return out;
}

// How often day-old counters are looked for.
constexpr kit::Duration kRetryPruneInterval = kit::kHour;

}  // namespace

int64_t Retrier::nextRetryNumber(const std::string& id, int64_t senderCount) {
  const kit::Time now = core_.Clock()->Now();
  std::lock_guard<std::mutex> lk(messageRetriesLock);
  if (now.Sub(lastRetryPrune_) >= kRetryPruneInterval) {
    lastRetryPrune_ = now;
    for (auto it = messageRetries.begin(); it != messageRetries.end();) {
      if (now.Sub(it->second.updated) >= kRetryCounterLifetime) {
        it = messageRetries.erase(it);
      } else {
        ++it;
      }
    }
  }
  Counter& c = messageRetries[id];
  if (c.count > 0 && now.Sub(c.updated) >= kRetryCounterLifetime) c.count = 0;
  c.count++;
  c.updated = now;
  if (c.count == 1 && senderCount > 0) c.count = senderCount + 1;
  return c.count;
}

int64_t Retrier::retryCounter(const std::string& id) {
  std::lock_guard<std::mutex> lk(messageRetriesLock);
  auto it = messageRetries.find(id);
  return it == messageRetries.end() ? 0 : it->second.count;
}

size_t Retrier::retryCounters() {
  std::lock_guard<std::mutex> lk(messageRetriesLock);
  return messageRetries.size();
}

void Retrier::sendRetryReceipt(const kit::Context& ctx, const Node& node, const types::MessageInfo& info,
                               bool forceIncludeIdentity) {
  std::string id;
  if (const binary::Value* v = node.Attrs.Find("id"); v != nullptr && v->Text() != nullptr) {
    id = std::string(v->Text()->view());
  }
  int64_t senderCount = 0;
  const Nodes children = node.GetChildren();
  if (children.size() == 1 && children[0].Tag == "enc") {
    senderCount = children[0].AttrGetter().OptionalInt("count");
  }
  const int64_t n = nextRetryNumber(id, senderCount);
  if (n > kMaxRetryReceipts) {
    core_.Log().Warnf("Not sending any more retry receipts for %s", id);
    return;
  }
  if (n == 1) {
    if (core_.RetrySettings().SynchronousAck) {
      immediateRequestMessageFromPhone(ctx, info);
    } else {
      core_.Go([this, info](const kit::Context& taskCtx) { delayedRequestMessageFromPhone(info, taskCtx); });
    }
  }

  std::shared_ptr<store::Device> device = core_.Store();
  Node receipt;
  receipt.Tag = "receipt";
  receipt.Attrs = buildBaseReceipt(info.ID, node);
  receipt.Attrs.Set("type", "retry");
  if (info.Type == "peer_msg" && info.IsFromMe) receipt.Attrs.Set("category", "peer");
  Node retry;
  retry.Tag = "retry";
  retry.Attrs.Set("count", n);
  retry.Attrs.Set("id", id);
  if (const binary::Value* t = node.Attrs.Find("t"); t != nullptr) retry.Attrs.Set("t", *t);
  retry.Attrs.Set("v", 1);
  Nodes content{std::move(retry), Node{"registration", {}, Bytes{BigEndian32(device->RegistrationID)}}};

  if (n >= kRetryKeysFrom || forceIncludeIdentity) {
    auto preKey = device->PreKeys()->GenOnePreKey(ctx);
    if (!preKey.ok()) {
      core_.Log().Errorf("Failed to get prekey for retry receipt: %v", preKey.error());
    } else {
      const WAAdv::ADVSignedDeviceIdentity& identity =
          device->Account ? *device->Account : WAAdv::ADVSignedDeviceIdentity::default_instance();
      auto account = proto::Marshal(identity);
      if (!account.ok()) {
        core_.Log().Errorf("Failed to marshal account info: %v", account.error());
        return;
      }
      const keys::Key& pub = device->IdentityKey.Pub;
      content.push_back(
          Node{"keys",
               {},
               Nodes{Node{"type", {}, Bytes{std::string(1, static_cast<char>(kDjbKeyType))}},
                     Node{"identity", {}, Bytes{std::string(reinterpret_cast<const char*>(pub.data()), pub.size())}},
                     preKeyToNode(*preKey), preKeyToNode(device->SignedPreKey),
                     Node{"device-identity", {}, Bytes{std::move(*account)}}}});
    }
  }
  receipt.Content = std::move(content);
  if (kit::Error err = core_.SendNode(ctx, receipt)) {
    core_.Log().Errorf("Failed to send retry receipt for %s: %v", id, err);
  }
}

void Retrier::immediateRequestMessageFromPhone(const kit::Context& ctx, const types::MessageInfo& info) {
  WAWebProtobufsE2E::Message request = core_.BuildUnavailableMessageRequest(info.Chat, info.Sender, info.ID);
  if (kit::Error err = core_.SendPeerMessage(ctx, request)) {
    core_.Log().Warnf("Failed to send request for unavailable message %s to phone: %v", info.ID, err);
  } else {
    core_.Log().Debugf("Requested message %s from phone", info.ID);
  }
}

void Retrier::delayedRequestMessageFromPhone(const types::MessageInfo& info, const kit::Context& stop) {
  const RetryOptions opts = core_.RetrySettings();
  if (!opts.AutomaticMessageRerequestFromPhone || opts.MessengerConfig) return;
  kit::Context ctx;
  kit::CancelFunc cancel;
  {
    std::unique_lock<std::shared_mutex> lk(pendingPhoneRerequestsLock);
    if (pendingPhoneRerequests.count(info.ID) > 0) return;
    std::tie(ctx, cancel) = kit::WithCancel(core_.BackgroundEventCtx());
    pendingPhoneRerequests[info.ID] = cancel;
  }
  Select sel(core_.Clock());
  const int cancelled = sel.Context(ctx);
  const int closing = sel.Context(stop);
  sel.Timer(kPhoneRerequestDelay);
  const int which = sel.Wait();
  if (which == cancelled || which == closing) {
    core_.Log().Debugf("Cancelled delayed request for message %s from phone", info.ID);
  } else {
    immediateRequestMessageFromPhone(ctx, info);
  }
  {
    std::unique_lock<std::shared_mutex> lk(pendingPhoneRerequestsLock);
    pendingPhoneRerequests.erase(info.ID);
  }
  cancel();
}

void Retrier::cancelDelayedRequestFromPhone(const std::string& id) {
  const RetryOptions opts = core_.RetrySettings();
  if (!opts.AutomaticMessageRerequestFromPhone || opts.MessengerConfig) return;
  kit::CancelFunc cancel;
  {
    std::shared_lock<std::shared_mutex> lk(pendingPhoneRerequestsLock);
    auto it = pendingPhoneRerequests.find(id);
    if (it == pendingPhoneRerequests.end()) return;
    cancel = it->second;
  }
  // Cancelling only wakes the waiting task; it removes the entry itself.
  cancel();
}

void Retrier::clearDelayedMessageRequests() {
  std::vector<kit::CancelFunc> cancels;
  {
    std::unique_lock<std::shared_mutex> lk(pendingPhoneRerequestsLock);
    for (const auto& [id, cancel] : pendingPhoneRerequests) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) cancel();
}

size_t Retrier::pendingPhoneRerequestCount() {
  std::shared_lock<std::shared_mutex> lk(pendingPhoneRerequestsLock);
  return pendingPhoneRerequests.size();
}

}  // namespace chatlane::receive
