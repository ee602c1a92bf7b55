// Message-secret keys and the bot cipher.
#include "chatlane/send/msgsecret.h"

#include <memory>
#include <span>

#include "chatlane/proto/protoutil.h"
#include "chatlane/proto/waAICommon/WAWebProtobufsAICommon.pb.h"
#include "chatlane/proto/waCommon/WACommon.pb.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/store/device.h"
#include "chatlane/util/gcmutil/gcmutil.h"
#include "chatlane/util/hkdfutil/hkdfutil.h"
#include "kit/format.h"

namespace chatlane::send {

namespace {

// Every key derived here has this length, including the bot key that serves as the input secret of
// a second derivation.
constexpr uint8_t kKeySize = 32;

// A label missing from this list leaves AdditionalData empty, as "Report Token" does. A new label
// whose data is to be authenticated must be added here.
bool ProducesAdditionalData(std::string_view modification_type) {
  return modification_type == kMsgSecretBotMessage || modification_type == kMsgSecretPollVote ||
         modification_type == kMsgSecretEventResponse;
}

}  // namespace

MsgSecretKey generateMsgSecretKey(std::string_view modification_type, const types::JID& modification_sender,
                                  std::string_view orig_msg_id, const types::JID& orig_msg_sender,
                                  std::string_view orig_msg_secret) {
  // Dropping the device gives all devices of one user the same key: 900:3@lid and 900@lid both
  // enter as "900@lid".
  const std::string orig_sender = orig_msg_sender.ToNonAD().String();
  const std::string mod_sender = modification_sender.ToNonAD().String();
  std::string info;
  info.reserve(orig_msg_id.size() + orig_sender.size() + mod_sender.size() + modification_type.size());
  info.append(orig_msg_id).append(orig_sender).append(mod_sender).append(modification_type);
  MsgSecretKey out;
  out.Key = hkdfutil::SHA256(orig_msg_secret, "", info, kKeySize);
  if (ProducesAdditionalData(modification_type)) {
    out.AdditionalData.reserve(orig_msg_id.size() + 1 + mod_sender.size());
    out.AdditionalData.append(orig_msg_id).push_back('\0');
    out.AdditionalData.append(mod_sender);
  }
  return out;
}

std::string applyBotMessageHKDF(std::string_view secret) {
  return hkdfutil::SHA256(secret, "", "Bot Message", kKeySize);
}

kit::Result<std::string> encryptWASAMessage(const kit::Context& ctx, store::Device* device, const types::JID& own_lid,
                                            kit::RandomSource& random, const std::string& id,
                                            const WAWebProtobufsE2E::Message& msg, const types::JID& to) {
  // This exit comes before the device and LID checks, so a welcome request works with a null
  // device and an empty own_lid.
  if (msg.has_protocolmessage() &&
      msg.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage_Type_REQUEST_WELCOME_MESSAGE) {
    return proto::Marshal(msg);
  }
  if (device == nullptr) return kit::NewError("chat settings store is required for WASA messages");
  auto root_secret_id = device->ChatSettings()->GetWASARootSecretID(ctx, to);
  if (!root_secret_id.ok()) return kit::Errorf("failed to get WASA root secret ID: %w", root_secret_id.error());
  if (root_secret_id->empty()) return kit::Errorf("no active WASA root secret for %s", to);
  const types::JID own = own_lid.ToNonAD();
  if (own.User.empty()) return kit::NewError("own LID not available for WASA message");
  // The lookup key is the chat, the own LID without its device, and the root ID. Whoever stores
  // the secret must use the same three values, or it is not found here.
  auto rootSecret = device->MsgSecrets()->GetMessageSecret(ctx, to, own, *root_secret_id);
  if (!rootSecret.ok()) return kit::Errorf("failed to get WASA root secret: %w", rootSecret.error());
  if (rootSecret->Secret.size() != kMessageSecretSize) return kit::Errorf("invalid WASA root secret for %s", to);

  WAWebProtobufsE2E::Message copy(msg);
  if (copy.has_documentwithcaptionmessage() && copy.documentwithcaptionmessage().has_message() &&
      copy.documentwithcaptionmessage().message().has_documentmessage()) {
    // release hands the document to this function before the wrapper is cleared; clearing first
    // would destroy it. set_allocated then gives ownership back to copy. Other fields of the inner
    // message go away with the wrapper.
    auto* doc = copy.mutable_documentwithcaptionmessage()->mutable_message()->release_documentmessage();
    copy.clear_documentwithcaptionmessage();
    copy.set_allocated_documentmessage(doc);
  }
  // The mutable calls create each missing level, so the capability record is present but empty in
  // every message that gets this far.
  copy.mutable_messagecontextinfo()->mutable_botmetadata()->mutable_capabilitymetadata()->Clear();
  std::string plaintext = TRY(proto::Marshal(copy));

  const std::string bot_key = applyBotMessageHKDF(rootSecret->Secret);
  const std::string own_text = own.String();
  const std::string to_text = to.String();
  // The same info layout as in generateMsgSecretKey with the empty label, the own LID as base
  // sender and the bot as modification sender. Here `to` enters as given, without ToNonAD.
  const std::string key = hkdfutil::SHA256(bot_key, "", id + own_text + to_text, kKeySize);
  // The key depends only on the root secret, id and the two JIDs, so sending one id twice repeats
  // the key. Only a fresh IV keeps GCM from reusing a key and nonce pair.
  std::string iv(gcmutil::kNonceSize, '\0');
  random.Fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(iv.data()), iv.size()));
  std::string ad;
  ad.append(id).push_back('\0');
  // The additional data names the own LID, the writer of the request, while generateMsgSecretKey
  // would put the bot here.
  ad.append(own_text);
  std::string ciphertext = TRY(gcmutil::Encrypt(key, iv, plaintext, ad));

  WAWebProtobufsE2E::Message out;
  auto* sem = out.mutable_secretencryptedmessage();
  sem->mutable_targetmessagekey()->set_remotejid(to_text);
  sem->mutable_targetmessagekey()->set_fromme(true);
  // This is the ID of the root secret, not of the message being sent; it tells the receiver which
  // secret to derive from.
  sem->mutable_targetmessagekey()->set_id(*root_secret_id);
  sem->set_encpayload(std::move(ciphertext));
  sem->set_enciv(std::move(iv));
  return proto::Marshal(out);
}

kit::Result<std::string> decryptBotMessage(std::string_view secret, std::string_view encIV, std::string_view encPayload,
                                           const types::MessageInfo& info, std::string_view messageID,
                                           const types::JID& target_sender) {
  const std::string bot_key = applyBotMessageHKDF(secret);
  // The bot is the modification sender and target_sender the base sender. The base ID is
  // messageID, and info.ID is not read.
  MsgSecretKey key = generateMsgSecretKey(kMsgSecretBotMessage, info.Sender, messageID, target_sender, bot_key);
  auto plain = gcmutil::Decrypt(key.Key, encIV, encPayload, key.AdditionalData);
  if (!plain.ok()) return kit::Errorf("failed to decrypt secret message: %w", plain.error());
  return plain;
}

kit::Result<std::string> decryptBotMessage(std::string_view secret, const WAWebProtobufsE2E::MessageSecretMessage& enc,
                                           const types::MessageInfo& info, std::string_view messageID,
                                           const types::JID& target_sender) {
  return decryptBotMessage(secret, enc.enciv(), enc.encpayload(), info, messageID, target_sender);
}

kit::Result<std::string> DecryptBotMessagePayload(std::string_view secret, std::string_view encoded,
                                                  const types::MessageInfo& info, std::string_view messageID,
                                                  const types::JID& target_sender) {
  WAWebProtobufsE2E::MessageSecretMessage enc;
  // An Error converts to true on failure, so only a decoded message goes on to decryption.
  if (kit::Error err = proto::Unmarshal(encoded, &enc)) {
    return kit::Errorf("failed to unmarshal MessageSecretMessage protobuf: %v", err);
  }
  return decryptBotMessage(secret, enc, info, messageID, target_sender);
}

}  // namespace chatlane::send
