// The send area's part of a Client: the core interface over the Client and
// the area's components (the prekeys and the message sender). The Client makes one on first
// use and keeps it as long as it lives.
//
// Thread safety: as the components'.
//
// Library: chatlane_send (linked as part of chatlane_core).
#pragma once

#include "chatlane/send/core.h"
#include "chatlane/send/prekeys.h"
#include "chatlane/send/sender.h"

namespace chatlane {
// Joins one Client to the send components through the Core interface. PreKeys and Sender get this
// object as their Core, so their requests for connection, store, clock, caches and locks pass
// through the overrides to the Client. Calls in the other direction enter through the two public
// components. Sender also uses PreKeys directly, which ties the order in which the members are
// built.
class Client;
}  // namespace chatlane

namespace chatlane::send {

// The components refer back to this very object, so it must stay at one address for as long as
// they are in use.
class ClientArea final : public Core {
 public:
  // Members are initialised in declaration order, whatever order is written here: `cli_` is bound
  // first, then `preKeys`, and `sender` last because it takes a reference to `preKeys`.
  explicit ClientArea(Client& cli) : cli_(cli), preKeys(*this), sender(*this, preKeys) {}

  kit::Error SendNode(const kit::Context& ctx, const binary::Node& node) override;
  kit::Result<NodePtr> SendIQ(const kit::Context& ctx, InfoQuery query) override;
  kit::Time Now() override;
  kit::RandomSource& Random() override;
  std::shared_ptr<store::Device> Device() override;
  waLog::Logger& Log() override;
  void PreKeysUploaded() override;

  Settings SendSettings() override;
  kit::Result<std::string> SendNodeAndGetData(const kit::Context& ctx, const binary::Node& node) override;
  std::shared_ptr<ResponseSlot> WaitResponse(const std::string& id) override;
  void CancelResponse(const std::string& id, const std::shared_ptr<ResponseSlot>& slot) override;
  kit::Result<NodePtr> WaitForReply(const kit::Context& ctx, const std::shared_ptr<ResponseSlot>& slot,
                                    kit::Duration timeout) override;
  kit::Result<NodePtr> RetryFrame(const kit::Context& ctx, const std::string& reqType, const std::string& id,
                                  const NodePtr& disconnectNode, kit::Duration timeout,
                                  const std::string& data) override;
  kit::Result<std::vector<types::JID>> GetUserDevices(const kit::Context& ctx,
                                                      const std::vector<types::JID>& users) override;
  kit::Result<std::shared_ptr<const queries::groupMetaCache>> GetCachedGroupData(const kit::Context& ctx,
                                                                                 const types::JID& group) override;
  kit::Result<std::vector<types::JID>> GetBroadcastListParticipants(const kit::Context& ctx,
                                                                    const types::JID& list) override;
  kit::Result<types::JID> FetchUserLID(const kit::Context& ctx, const types::JID& user) override;
  void DropCachedGroup(const types::JID& group) override;
  void DropCachedDevices(const types::JID& user) override;
  kit::KeyedLocks& SessionLocks() override;
  kit::KeyedLocks& SenderKeyLocks() override;
  kit::Error ClearUntrustedIdentity(const kit::Context& ctx, const types::JID& device) override;
  void MigrateSessionStore(const kit::Context& ctx, const types::JID& pn, const types::JID& lid) override;
  kit::Result<std::string> EnsureTCToken(const kit::Context& ctx, const types::JID& jid) override;
  void MaybeIssueTCToken(const kit::Context& ctx, const types::JID& destination) override;

 private:
  // Not owned: the Client must outlive this object. Declared before the components so that it is
  // already bound when they receive `*this`.
  Client& cli_;

 public:
  // Must stay above `sender`, which refers to it. Destruction runs in reverse, so `sender` is gone
  // before the prekeys are.
  PreKeys preKeys;
  Sender sender;
};

}  // namespace chatlane::send
