// Message secrets: keys derived from the 32-byte secret that a message
// carries, and their use for the assistant bot. Messages to the bot are
// encrypted a second time, inside the Signal layer, under a key derived from
// the chat's bot root secret; the bot's replies ("msmsg") are decrypted under
// a key derived from the secret of the message they answer. The same
// derivation, under the label "Report Token", keys reporting tokens.
//
// Key derivation: HKDF-SHA256 of the secret, empty salt, info = base message
// ID + base sender + modification sender + label (JIDs as text without agent
// and device), 32 bytes. The labels "", "Poll Vote" and "Event Response" also
// give additional data: base message ID, one zero byte, modification sender.
//
// Thread safety: every function here is pure apart from the store reads and
// the random source it is given, and may run on any task at the same time.
//
// Library: chatlane_send (linked as part of chatlane).
#pragma once

#include <string>
#include <string_view>

#include "chatlane/types/jid.h"
#include "chatlane/types/message.h"
#include "kit/context.h"
#include "kit/random.h"
#include "kit/result.h"

namespace WAWebProtobufsE2E {
class Message;
class MessageSecretMessage;
}  // namespace WAWebProtobufsE2E
namespace chatlane::store {
struct Device;
}  // namespace chatlane::store

namespace chatlane::send {

// The use-case labels (modification types) of a derived key.
inline constexpr std::string_view kMsgSecretBotMessage = "";
inline constexpr std::string_view kMsgSecretReportToken = "Report Token";
inline constexpr std::string_view kMsgSecretPollVote = "Poll Vote";
inline constexpr std::string_view kMsgSecretEventResponse = "Event Response";

inline constexpr size_t kMessageSecretSize = 32;

struct MsgSecretKey {
  std::string Key;             // 32 bytes
  std::string AdditionalData;  // empty for labels that produce none
};

// The key of the data `modification_type` about the base message
// (`orig_msg_id` by `orig_msg_sender`, with secret `orig_msg_secret`), written by
// `modification_sender`.
MsgSecretKey generateMsgSecretKey(std::string_view modification_type, const types::JID& modification_sender,
                                  std::string_view orig_msg_id, const types::JID& orig_msg_sender,
                                  std::string_view orig_msg_secret);

// HKDF-SHA256 of `secret`, empty salt, info "Bot Message": 32 bytes.
std::string applyBotMessageHKDF(std::string_view secret);

// The bytes that replace the encoded `msg` as the Signal plaintext of a
// message `id` to the bot `to`: a `Message` whose only field is
// `secretEncryptedMessage`, under the chat's bot root secret (stored in
// `device` under the own LID `own_lid`). A protocol message asking for the
// welcome message goes out with its plain encoding. `msg` is not changed.
// Errors: "chat settings store is required for WASA messages" (no device),
// "failed to get WASA root secret ID: %w", "no active WASA root secret for
// %s", "own LID not available for WASA message", "failed to get WASA root
// secret: %w", "invalid WASA root secret for %s" (not 32 bytes).
kit::Result<std::string> encryptWASAMessage(const kit::Context& ctx, store::Device* device, const types::JID& own_lid,
                                            kit::RandomSource& random, const std::string& id,
                                            const WAWebProtobufsE2E::Message& msg, const types::JID& to);

// The plaintext (an encoded `Message`) of a bot reply `info` encrypted
// (`encIV`, `encPayload`) under a key derived from `secret`, the secret of
// the message that it answers (sent by `target_sender`), with `messageID`
// as the base message ID (the reply's own ID, or the message it edits).
// Error: "failed to decrypt secret message: %w" (a wrong key, IV length,
// data or tag).
kit::Result<std::string> decryptBotMessage(std::string_view secret, std::string_view encIV, std::string_view encPayload,
                                           const types::MessageInfo& info, std::string_view messageID,
                                           const types::JID& target_sender);
kit::Result<std::string> decryptBotMessage(std::string_view secret, const WAWebProtobufsE2E::MessageSecretMessage& enc,
                                           const types::MessageInfo& info, std::string_view messageID,
                                           const types::JID& target_sender);
// The same over the content of an "msmsg" `enc` node (an encoded
// MessageSecretMessage). Error also: "failed to unmarshal
// MessageSecretMessage protobuf: %v".
kit::Result<std::string> DecryptBotMessagePayload(std::string_view secret, std::string_view encoded,
                                                  const types::MessageInfo& info, std::string_view messageID,
                                                  const types::JID& target_sender);

}  // namespace chatlane::send
