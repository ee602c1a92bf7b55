// The seams to message secrets, bot messages and the tokens: each does
// nothing yet and reports success.
#include "chatlane/send/token_seams.h"

namespace chatlane::send {

kit::Result<std::optional<binary::Node>> AttachReportingToken(Core&, const kit::Context&, const std::string&,
                                                              const WAWebProtobufsE2E::Message&, const std::string&,
                                                              const types::JID&, const types::JID&) {
  return std::optional<binary::Node>();
}

std::string AttachCsToken(Core&, const kit::Context&, const types::JID&) { return {}; }

kit::Result<std::string> EncryptForAssistantBot(Core&, const kit::Context&, const std::string&,
                                                const WAWebProtobufsE2E::Message&, const types::JID&,
                                                std::string plaintext) {
  return plaintext;
}

std::string BotMessageSecret(const std::string&) { return {}; }

}  // namespace chatlane::send
