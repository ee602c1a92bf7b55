// The Client's side of the send area: the Client operations that hand
// over to the area's components.
#include "chatlane/client/client_send.h"

#include "chatlane/client/client.h"
#include "chatlane/client/client_state.h"
#include "chatlane/core/core.h"
#include "chatlane/proto/waCommon/WACommon.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/send/send.h"

namespace chatlane {

std::pair<SendResult, kit::Error> Client::SendMessage(const kit::Context& ctx, const types::JID& to,
                                                      WAWebProtobufsE2E::Message* message,
                                                      const std::vector<SendOptions>& extra) {
  // The message is passed on as a mutable pointer, so a caller that must keep its message
  // unchanged sends a copy, as the retry peers do for peer messages.
  return state_->send->sender.SendMessage(ctx, to, message, extra);
}

std::pair<SendResult, kit::Error> Client::SendPeerMessage(const kit::Context& ctx,
                                                          WAWebProtobufsE2E::Message* message) {
  return state_->send->sender.SendPeerMessage(ctx, message);
}

std::string Client::GenerateMessageID() const {
  // Whether a MessengerConfig is set picks the kind of ID. The time and the random bytes come from
  // the core, so a client made with a fixed clock and a replayed random source gives repeatable
  // IDs.
  return send::NewMessageID(MessengerConfig != nullptr, state_->core->Clock()->Now(), state_->core->OwnID(),
                            state_->core->Random());
}

WACommon::MessageKey Client::BuildMessageKey(const types::JID& chat, const types::JID& sender,
                                             const std::string& id) const {
  // Both own JIDs are read at each call. They are empty until the device is paired, so a key built
  // before that is built without them.
  return send::BuildMessageKey(chat, sender, id, state_->core->OwnID(), state_->core->OwnLID());
}

WAWebProtobufsE2E::Message Client::BuildReaction(const types::JID& chat, const types::JID& sender,
                                                 const std::string& id, const std::string& reaction) const {
  // Only builds the message, stamped with the core's current time; nothing goes out until the
  // caller passes it to SendMessage.
  return send::BuildReaction(BuildMessageKey(chat, sender, id), reaction, state_->core->Clock()->Now());
}

WAWebProtobufsE2E::Message Client::BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                                  const std::string& id) const {
  // Uses the same key step as BuildReaction, but takes no time.
  return send::BuildUnavailableMessageRequest(BuildMessageKey(chat, sender, id));
}

}  // namespace chatlane
