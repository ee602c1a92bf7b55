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

constexpr uint8_t kKeySize = 32;

bool producesAdditionalData(std::string_view modificationType) {
  return modificationType == kMsgSecretBotMessage || modificationType == kMsgSecretPollVote ||
         modificationType == kMsgSecretEventResponse;
}

}  // namespace

MsgSecretKey generateMsgSecretKey(std::string_view modificationType, const types::JID& modificationSender,
                                  std::string_view origMsgID, const types::JID& origMsgSender,
                                  std::string_view origMsgSecret) {
  const std::string origSender = origMsgSender.ToNonAD().String();
  const std::string modSender = modificationSender.ToNonAD().String();
  std::string info;
  info.reserve(origMsgID.size() + origSender.size() + modSender.size() + modificationType.size());
  info.append(origMsgID).append(origSender).append(modSender).append(modificationType);
  MsgSecretKey out;
  out.Key = hkdfutil::SHA256(origMsgSecret, "", info, kKeySize);
  if (producesAdditionalData(modificationType)) {
    out.AdditionalData.reserve(origMsgID.size() + 1 + modSender.size());
    out.AdditionalData.append(origMsgID).push_back('\0');
    out.AdditionalData.append(modSender);
  }
  return out;
}

std::string applyBotMessageHKDF(std::string_view secret) {
  return hkdfutil::SHA256(secret, "", "Bot Message", kKeySize);
}

kit::Result<std::string> encryptWASAMessage(const kit::Context& ctx, store::Device* device, const types::JID& ownLID,
                                            kit::RandomSource& random, const std::string& id,
                                            const WAWebProtobufsE2E::Message& msg, const types::JID& to) {
  if (msg.has_protocolmessage() &&
      msg.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage_Type_REQUEST_WELCOME_MESSAGE) {
    return proto::Marshal(msg);
  }
  if (device == nullptr) return kit::NewError("chat settings store is required for WASA messages");
  auto rootSecretID = device->ChatSettings()->GetWASARootSecretID(ctx, to);
  if (!rootSecretID.ok()) return kit::Errorf("failed to get WASA root secret ID: %w", rootSecretID.error());
  if (rootSecretID->empty()) return kit::Errorf("no active WASA root secret for %s", to);
  const types::JID own = ownLID.ToNonAD();
  if (own.User.empty()) return kit::NewError("own LID not available for WASA message");
  auto rootSecret = device->MsgSecrets()->GetMessageSecret(ctx, to, own, *rootSecretID);
  if (!rootSecret.ok()) return kit::Errorf("failed to get WASA root secret: %w", rootSecret.error());
  if (rootSecret->Secret.size() != kMessageSecretSize) return kit::Errorf("invalid WASA root secret for %s", to);

  WAWebProtobufsE2E::Message copy(msg);
  if (copy.has_documentwithcaptionmessage() && copy.documentwithcaptionmessage().has_message() &&
      copy.documentwithcaptionmessage().message().has_documentmessage()) {
    auto* doc = copy.mutable_documentwithcaptionmessage()->mutable_message()->release_documentmessage();
    copy.clear_documentwithcaptionmessage();
    copy.set_allocated_documentmessage(doc);
  }
  copy.mutable_messagecontextinfo()->mutable_botmetadata()->mutable_capabilitymetadata()->Clear();
  std::string plaintext = TRY(proto::Marshal(copy));

  const std::string botKey = applyBotMessageHKDF(rootSecret->Secret);
  const std::string ownText = own.String();
  const std::string toText = to.String();
  const std::string key = hkdfutil::SHA256(botKey, "", id + ownText + toText, kKeySize);
  std::string iv(gcmutil::kNonceSize, '\0');
  random.Fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(iv.data()), iv.size()));
  std::string ad;
  ad.append(id).push_back('\0');
  ad.append(ownText);
  std::string ciphertext = TRY(gcmutil::Encrypt(key, iv, plaintext, ad));

  WAWebProtobufsE2E::Message out;
  auto* sem = out.mutable_secretencryptedmessage();
  sem->mutable_targetmessagekey()->set_remotejid(toText);
  sem->mutable_targetmessagekey()->set_fromme(true);
  sem->mutable_targetmessagekey()->set_id(*rootSecretID);
  sem->set_encpayload(std::move(ciphertext));
  sem->set_enciv(std::move(iv));
  return proto::Marshal(out);
}

kit::Result<std::string> decryptBotMessage(std::string_view secret, std::string_view encIV, std::string_view encPayload,
                                           const types::MessageInfo& info, std::string_view messageID,
                                           const types::JID& targetSender) {
  const std::string botKey = applyBotMessageHKDF(secret);
  MsgSecretKey key = generateMsgSecretKey(kMsgSecretBotMessage, info.Sender, messageID, targetSender, botKey);
  auto plain = gcmutil::Decrypt(key.Key, encIV, encPayload, key.AdditionalData);
  if (!plain.ok()) return kit::Errorf("failed to decrypt secret message: %w", plain.error());
  return plain;
}

kit::Result<std::string> decryptBotMessage(std::string_view secret, const WAWebProtobufsE2E::MessageSecretMessage& enc,
                                           const types::MessageInfo& info, std::string_view messageID,
                                           const types::JID& targetSender) {
  return decryptBotMessage(secret, enc.enciv(), enc.encpayload(), info, messageID, targetSender);
}

kit::Result<std::string> decryptBotMessagePayload(std::string_view secret, std::string_view encoded,
                                                  const types::MessageInfo& info, std::string_view messageID,
                                                  const types::JID& targetSender) {
  WAWebProtobufsE2E::MessageSecretMessage enc;
  if (kit::Error err = proto::Unmarshal(encoded, &enc)) {
    return kit::Errorf("failed to unmarshal MessageSecretMessage protobuf: %v", err);
  }
  return decryptBotMessage(secret, enc, info, messageID, targetSender);
}

}  // namespace chatlane::send
