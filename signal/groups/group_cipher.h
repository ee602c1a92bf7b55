// The group cipher: encrypts and signs our group messages with our sender
// key, and verifies and decrypts the SenderKeyMessages of other senders.
//
// Each operation loads the record, changes a copy and stores the copy only
// on success: a failed decryption leaves the stored and any cached record
// exactly as they were. No locks: operations on one sender-key name must
// not overlap.
#pragma once

#include <memory>
#include <string>

#include "kit/context.h"
#include "kit/result.h"
#include "signal/groups/group_session_builder.h"
#include "signal/groups/state/store/sender_key_store.h"
#include "signal/protocol/sender_key_message.h"

namespace signal_protocol::groups {

class GroupCipher {
 public:
  GroupCipher(std::shared_ptr<SessionBuilder> builder, protocol::SenderKeyName name,
              std::shared_ptr<state::store::SenderKey> store);

  // Encrypts the (already padded) plaintext with the chain's current message
  // key, signs the message and advances the chain.
  kit::Result<std::shared_ptr<protocol::SenderKeyMessage>> Encrypt(const kit::Context& ctx, std::string_view plaintext);
  // Verifies and decrypts; the caller removes the padding.
  kit::Result<std::string> Decrypt(const kit::Context& ctx, const protocol::SenderKeyMessage& message);

 private:
  bool verifySignature(const ecc::ECPublicKeyPtr& signing_key, const protocol::SenderKeyMessage& message) const;
  kit::Result<ratchet::SenderMessageKey> getSenderKey(state::record::SenderKeyState& state, uint32_t iteration);

  protocol::SenderKeyName sender_key_id_;
  std::shared_ptr<state::store::SenderKey> sender_key_store_;
  std::shared_ptr<SessionBuilder> session_builder_;
};

std::shared_ptr<GroupCipher> NewGroupCipher(std::shared_ptr<SessionBuilder> builder, protocol::SenderKeyName name,
                                            std::shared_ptr<state::store::SenderKey> store);

}  // namespace signal_protocol::groups
