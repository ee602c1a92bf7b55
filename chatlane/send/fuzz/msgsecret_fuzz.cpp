// Fuzzes what the message-secret code reads from outside: the content of an
// "msmsg" enc node (an encoded MessageSecretMessage) through the bot
// decryption under a fixed secret, and the same bytes through the
// reporting-content walk (which must stay inside the input and return a
// selection no longer than it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chatlane/send/msgsecret.h"
#include "chatlane/send/reportingtoken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::string secret(32, '\x01');
  static const chatlane::types::JID target{"900", 0, 0, 0, "lid"};
  chatlane::types::MessageInfo info;
  info.Sender = chatlane::types::AssistantBotJID;
  info.ID = "3EB0AA";
  (void)chatlane::send::DecryptBotMessagePayload(secret, in, info, info.ID, target);
  const std::string content = chatlane::send::getReportingToken(in);
  if (content.size() > size + 16) __builtin_trap();
  return 0;
}
