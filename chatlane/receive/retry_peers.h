// The retry component's peers in the client: the components themselves.
// The send area's sender (the peer send to the own devices, the ring of
// recent sends, the version-2 encryption for one device, the device
// identity node), its prekeys (the bundle fetch) and the shared session
// steps (the move of a phone number's sessions to its LID, the version-3
// encryption), and the query area's groups (the members of a group or
// broadcast list). NewClient makes it with the receive area, after the send
// area, and gives it to the Retrier.
//
// Thread safety: as the components'; it keeps no state of its own.
//
// Library: chatlane_receive (linked as part of chatlane).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chatlane/core/services.h"
#include "chatlane/core/signal_locks.h"
#include "chatlane/receive/retry.h"
#include "chatlane/send/prekeys.h"
#include "chatlane/send/sender.h"
#include "chatlane/send/sessions.h"

namespace chatlane::queries {
class Groups;
}  // namespace chatlane::queries

namespace chatlane::receive {

class RetryComponents final : public RetryPeers {
 public:
  // All outlive it.
  RetryComponents(core::Services& services, send::Sender& sender, send::PreKeys& pre_keys, send::Sessions& sessions,
                  queries::Groups& groups, core::SignalLocks& locks)
      : services_(services),
        sender_(sender),
        pre_keys_(pre_keys),
        sessions_(sessions),
        groups_(groups),
        locks_(locks) {}
  RetryComponents(const RetryComponents&) = delete;
  RetryComponents& operator=(const RetryComponents&) = delete;

  kit::Error SendPeerMessage(const kit::Context& ctx, const WAWebProtobufsE2E::Message& msg) override;
  RecentMessage GetRecentMessage(const types::JID& chat, const std::string& id) override;
  kit::Result<std::vector<types::JID>> GetChatMembers(const kit::Context& ctx, const types::JID& chat) override;
  kit::Result<std::string> EncryptForAssistantBot(const kit::Context& ctx, const std::string& id,
                                                  const WAWebProtobufsE2E::Message& msg,
                                                  const types::JID& bot) override;
  kit::Result<std::unordered_map<types::JID, preKeyResp>> FetchPreKeys(const kit::Context& ctx,
                                                                       const std::vector<types::JID>& jids) override;
  // Takes the session locks of both addresses for the move.
  void MigrateSessionStore(const kit::Context& ctx, const types::JID& pn, const types::JID& lid) override;
  kit::Result<std::pair<binary::Node, bool>> EncryptMessageForDevice(
      const kit::Context& ctx, const std::string& plaintext,
      const std::shared_ptr<const signal_protocol::keys::prekey::Bundle>& bundle, const binary::AttrMap& encAttrs,
      const types::JID& to) override;
  kit::Result<binary::Node> EncryptMessageForDeviceV3(
      const kit::Context& ctx, const WAMsgTransport::MessageTransport_Payload* payload,
      const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
      const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
      const signal_protocol::keys::prekey::Bundle* bundle, const binary::AttrMap& encAttrs,
      const types::JID& to) override;
  binary::Node DeviceIdentityNode() override;

 private:
  core::Services& services_;
  send::Sender& sender_;
  send::PreKeys& pre_keys_;
  send::Sessions& sessions_;
  queries::Groups& groups_;
  core::SignalLocks& locks_;
};

}  // namespace chatlane::receive
