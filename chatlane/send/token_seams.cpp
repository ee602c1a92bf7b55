// Where sending hands over to message secrets, bot messages and the tokens
// (msgsecret.h, reportingtoken.h, cstoken.h).
#include "chatlane/send/token_seams.h"

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/send/cstoken.h"
#include "chatlane/send/msgsecret.h"
#include "chatlane/send/reportingtoken.h"
#include "chatlane/store/device.h"

namespace chatlane::send {

// Passes its arguments straight on and wraps the outcome. The services and context are unnamed
// because the token is made from the other arguments alone, and this function returns no error of
// its own.
kit::Result<std::optional<binary::Node>> AttachReportingToken(core::Services&, const kit::Context&,
                                                              const std::string& plaintext,
                                                              const WAWebProtobufsE2E::Message& msg,
                                                              const std::string& id, const types::JID& own_id,
                                                              const types::JID& to) {
  return std::optional<binary::Node>(getMessageReportingToken(plaintext, msg, id, own_id, to));
}

// Without a device the result is the empty string, which callers read as no token. The local
// shared pointer keeps the device alive while generateCsToken works on a reference to it.
std::string AttachCsToken(core::Services& services, const kit::Context& ctx, const types::JID& to) {
  std::shared_ptr<store::Device> device = services.Store();
  if (!device) return {};
  return generateCsToken(ctx, *device, services.Log(), to);
}

// The last parameter is unnamed because the caller's plaintext is dropped: the message itself is
// encrypted instead. With no device, a null pointer and a default JID are passed on.
kit::Result<std::string> EncryptForAssistantBot(core::Services& services, const kit::Context& ctx,
                                                const std::string& id, const WAWebProtobufsE2E::Message& msg,
                                                const types::JID& to, std::string) {
  std::shared_ptr<store::Device> device = services.Store();
  types::JID own_lid = device ? device->GetLID() : types::JID();
  return encryptWASAMessage(ctx, device.get(), own_lid, services.Random(), id, msg, to);
}

// Needs no store or context: the result depends on the given secret alone, so the same secret
// gives the same derived one.
std::string BotMessageSecret(const std::string& messageSecret) { return applyBotMessageHKDF(messageSecret); }

}  // namespace chatlane::send
