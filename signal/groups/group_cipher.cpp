/*
 * Encrypts group messages with our sender chain and decrypts those of other senders. Both
 * directions load the record of one sender-key name, take a message key from a copied state, run
 * the CBC cipher and store a copied record with the changed state put in. Encrypt uses the newest
 * state, while Decrypt picks the state by the message's key ID.
 */
#include "signal/groups/group_cipher.h"

#include "kit/format.h"
#include "signal/cipher/cbc.h"
#include "signal/ecc/signature.h"
#include "signal/errors.h"

namespace signal_protocol::groups {

namespace {
// Furthest a message may be ahead of the chain: from iteration 0, message 2000 is accepted and
// 2001 refused. This bounds the keys one message can make us derive and keep.
constexpr uint32_t kMaxIterationGap = 2000;
}  // namespace

GroupCipher::GroupCipher(std::shared_ptr<SessionBuilder> builder, protocol::SenderKeyName name,
                         std::shared_ptr<state::store::SenderKey> store)
    : sender_key_id_(std::move(name)), sender_key_store_(std::move(store)), session_builder_(std::move(builder)) {}

std::shared_ptr<GroupCipher> NewGroupCipher(std::shared_ptr<SessionBuilder> builder, protocol::SenderKeyName name,
                                            std::shared_ptr<state::store::SenderKey> store) {
  return std::make_shared<GroupCipher>(std::move(builder), std::move(name), std::move(store));
}

kit::Result<std::shared_ptr<protocol::SenderKeyMessage>> GroupCipher::Encrypt(const kit::Context& ctx,
                                                                              std::string_view plaintext) {
  std::shared_ptr<state::record::SenderKey> loaded = TRY(sender_key_store_->LoadSenderKey(ctx, sender_key_id_));
  if (!loaded) return ErrNoSenderKeyStatesInRecord;
  std::shared_ptr<state::record::SenderKeyState> newest = TRY(loaded->GetSenderKeyState());
  // The store may hand out the very object it keeps, so changing it directly would move the chain
  // even if a later step failed.
  auto state = std::make_shared<state::record::SenderKeyState>(*newest);

  ratchet::SenderChainKey chain_key = state->SenderChainKey();
  ratchet::SenderMessageKey key = TRY(chain_key.GetSenderMessageKey());
  std::string ciphertext = TRY(cipher::EncryptCbc(std::string_view(key.Iv()), key.CipherKey(), plaintext));
  protocol::SenderKeyMessage message = TRY(protocol::NewSenderKeyMessage(
      state->KeyID(), key.Iteration(), std::move(ciphertext), state->SigningKey().PrivateKey(),
      session_builder_->Serializer()->SenderKeyMessage, session_builder_->Random()));
  state->SetSenderChainKey(chain_key.Next());

  auto record = std::make_shared<state::record::SenderKey>(*loaded);
  record->ReplaceState(0, std::move(state));
  // The message is handed out only once the advanced chain is stored; otherwise the next message
  // could reuse its key.
  TRY(sender_key_store_->StoreSenderKey(ctx, sender_key_id_, record));
  return std::make_shared<protocol::SenderKeyMessage>(std::move(message));
}

kit::Result<std::string> GroupCipher::Decrypt(const kit::Context& ctx, const protocol::SenderKeyMessage& message) {
  std::shared_ptr<state::record::SenderKey> loaded = TRY(sender_key_store_->LoadSenderKey(ctx, sender_key_id_));
  if (!loaded || loaded->IsEmpty()) {
    return kit::Errorf("%w for %s in %s", ErrNoSenderKey, sender_key_id_.Sender().String(), sender_key_id_.GroupID());
  }
  std::shared_ptr<state::record::SenderKeyState> found = TRY(loaded->GetSenderKeyStateByID(message.KeyID()));
  // Checked before the chain is touched, so an altered iteration cannot cause key derivation.
  if (!verifySignature(found->SigningKey().PublicKey(), message)) return ErrSenderKeyStateVerificationFailed;

  auto state = std::make_shared<state::record::SenderKeyState>(*found);
  ratchet::SenderMessageKey key = TRY(getSenderKey(*state, message.Iteration()));
  std::string plaintext = TRY(cipher::DecryptCbc(std::string_view(key.Iv()), key.CipherKey(), message.Ciphertext()));

  auto record = std::make_shared<state::record::SenderKey>(*loaded);
  // The same ID was found above, so the index exists. If two states share the ID, the one in front
  // is replaced.
  record->ReplaceState(*loaded->IndexOfKeyID(message.KeyID()), std::move(state));
  TRY(sender_key_store_->StoreSenderKey(ctx, sender_key_id_, record));
  return plaintext;
}

bool GroupCipher::verifySignature(const ecc::ECPublicKeyPtr& signing_key,
                                  const protocol::SenderKeyMessage& message) const {
  if (!signing_key) return false;
  return ecc::VerifySignature(*signing_key, message.Serialize(), std::string_view(message.Signature()));
}

// Returns the key for one iteration and updates the state. With the chain at 1 and iteration 4,
// keys 1, 2 and 3 are kept for late messages, key 4 is returned and the chain ends at 5.
kit::Result<ratchet::SenderMessageKey> GroupCipher::getSenderKey(state::record::SenderKeyState& state,
                                                                 uint32_t iteration) {
  ratchet::SenderChainKey chain_key = state.SenderChainKey();
  if (chain_key.Iteration() > iteration) {
    // A passed iteration has a key only if it was skipped; removing it stops a second decryption.
    if (auto key = state.RemoveSenderMessageKey(iteration)) return *key;
    return kit::Errorf("%w (current: %d, received: %d)", ErrOldCounter, chain_key.Iteration(), iteration);
  }
  // This cannot wrap: the branch above handled a chain ahead of the iteration.
  if (iteration - chain_key.Iteration() > kMaxIterationGap) return ErrTooFarIntoFuture;
  while (chain_key.Iteration() < iteration) {
    state.AddSenderMessageKey(TRY(chain_key.GetSenderMessageKey()));
    chain_key = chain_key.Next();
  }
  state.SetSenderChainKey(chain_key.Next());
  return chain_key.GetSenderMessageKey();
}

}  // namespace signal_protocol::groups
