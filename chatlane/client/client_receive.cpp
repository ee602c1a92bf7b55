// The client's side of the receive area: the façade's public operations
// that delegate to the Receiver.
#include "chatlane/client/client_receive.h"

#include "chatlane/client/client.h"
#include "chatlane/client/client_state.h"

namespace chatlane {

receive::Receiver& Client::State::Receiver() { return receive->receiver; }

kit::Result<std::shared_ptr<events::Message>> Client::ParseWebMessage(
    const types::JID& chat, const std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo>& web_msg) {
  return state_->Receiver().ParseWebMessage(chat, web_msg);
}

void Client::StoreLIDPNMapping(const kit::Context& ctx, const types::JID& first, const types::JID& second) {
  state_->Receiver().StoreLIDPNMapping(ctx, first, second);
}

}  // namespace chatlane
