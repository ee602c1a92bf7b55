/*
 * Makes and takes in the distribution messages that let other members read a sender's group
 * messages. Create answers from the stored record, or first fills a new one with fresh keys, and
 * Process puts a received state into the sender's record. The group cipher finds its keys in such
 * records, so Create must come before the sender's first Encrypt and Process before a receiver's
 * Decrypt.
 */
#include "signal/groups/group_session_builder.h"

#include "signal/util/keyhelper/keyhelper.h"

namespace signal_protocol::groups {

// A null rand is replaced by kit::SecureRandom, so Random() does not test for it.
SessionBuilder::SessionBuilder(std::shared_ptr<state::store::SenderKey> store,
                               std::shared_ptr<const serialize::Serializer> serializer,
                               std::shared_ptr<kit::RandomSource> rand)
    : store_(std::move(store)),
      serializer_(std::move(serializer)),
      rand_(rand ? std::move(rand) : kit::SecureRandom()) {}

std::shared_ptr<SessionBuilder> NewGroupSessionBuilder(std::shared_ptr<state::store::SenderKey> store,
                                                       std::shared_ptr<const serialize::Serializer> serializer,
                                                       std::shared_ptr<kit::RandomSource> rand) {
  return std::make_shared<SessionBuilder>(std::move(store), std::move(serializer), std::move(rand));
}

kit::Result<protocol::SenderKeyDistributionMessage> SessionBuilder::Create(const kit::Context& ctx,
                                                                           const protocol::SenderKeyName& name) {
  std::shared_ptr<state::record::SenderKey> record = TRY(store_->LoadSenderKey(ctx, name));
  if (!record || record->IsEmpty()) {
    record = state::record::NewSenderKey(serializer_->SenderKeyRecord, serializer_->SenderKeyState);
    ecc::ECKeyPair signing_key = keyhelper::GenerateSenderSigningKey(*rand_);
    uint32_t key_id = keyhelper::GenerateSenderKeyID(*rand_);
    std::string chain_key = keyhelper::GenerateSenderKey(*rand_);
    record->SetSenderKeyState(key_id, 0, std::move(chain_key), std::move(signing_key));
    // Stored before the message is built, so a key that could not be saved is not given out.
    TRY(store_->StoreSenderKey(ctx, name, record));
  }
  std::shared_ptr<state::record::SenderKeyState> st = TRY(record->GetSenderKeyState());
  // The message carries the chain's current position: after two sent messages it says iteration 2,
  // and its receiver gets no keys for 0 and 1.
  return protocol::NewSenderKeyDistributionMessage(st->KeyID(), st->SenderChainKey().Iteration(),
                                                   st->SenderChainKey().Seed(), st->SigningKey().PublicKey(),
                                                   serializer_->SenderKeyDistributionMessage);
}

kit::Error SessionBuilder::Process(const kit::Context& ctx, const protocol::SenderKeyName& name,
                                   const protocol::SenderKeyDistributionMessage& message) {
  std::shared_ptr<state::record::SenderKey> loaded = TRY(store_->LoadSenderKey(ctx, name));
  auto record = loaded ? std::make_shared<state::record::SenderKey>(*loaded)
                       : state::record::NewSenderKey(serializer_->SenderKeyRecord, serializer_->SenderKeyState);
  // Only the public signing key is passed on, so this state can verify messages but not sign them.
  record->AddSenderKeyState(message.ID(), message.Iteration(), message.ChainKey(), message.SignatureKey());
  return store_->StoreSenderKey(ctx, name, record);
}

}  // namespace signal_protocol::groups
