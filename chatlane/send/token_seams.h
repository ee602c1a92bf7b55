// The points where sending hands over to message secrets, bot messages,
// reporting tokens and contact (cs) tokens, which live in files of their
// own (msgsecret.h, reportingtoken.h, cstoken.h); token_seams.cpp calls
// them with what the send paths hold.
//
// Thread safety: every seam may be called from any task.
//
// Library: chatlane_send (linked as part of chatlane).
#pragma once

#include <optional>
#include <string>

#include "chatlane/binary/node.h"
#include "chatlane/core/services.h"
#include "chatlane/types/jid.h"
#include "kit/context.h"
#include "kit/result.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace chatlane::send {

// The `reporting` child of a message whose context info holds a message
// secret, made from its encoded `plaintext`; none when no child goes out.
kit::Result<std::optional<binary::Node>> AttachReportingToken(core::Services& services, const kit::Context& ctx,
                                                              const std::string& plaintext,
                                                              const WAWebProtobufsE2E::Message& msg,
                                                              const std::string& id, const types::JID& own_id,
                                                              const types::JID& to);
// The cs token bytes for a direct message to `to`; empty: none.
std::string AttachCsToken(core::Services& services, const kit::Context& ctx, const types::JID& to);
// The plaintext of a message to the assistant bot: `msg` encrypted under
// the chat's bot root secret (encryptWASAMessage), replacing `plaintext`.
kit::Result<std::string> EncryptForAssistantBot(core::Services& services, const kit::Context& ctx,
                                                const std::string& id, const WAWebProtobufsE2E::Message& msg,
                                                const types::JID& to, std::string plaintext);
// The bot message secret derived from a message secret (HKDF, "Bot Message").
std::string BotMessageSecret(const std::string& messageSecret);

}  // namespace chatlane::send
