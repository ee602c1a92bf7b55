#include "signal/session/cipher.h"

#include "kit/format.h"
#include "signal/cipher/cbc.h"
#include "signal/errors.h"
#include "signal/logger/logger.h"

namespace signal_protocol::session {

namespace {
constexpr uint32_t kMaxMessageKeyGap = 2000;
}  // namespace

Cipher::Cipher(std::shared_ptr<Builder> builder, protocol::SignalAddress remote_address)
    : builder_(std::move(builder)),
      session_store_(builder_->SessionStore()),
      pre_key_store_(builder_->PreKeyStore()),
      identity_key_store_(builder_->IdentityKeyStore()),
      pre_key_message_serializer_(builder_->Serializer()->PreKeySignalMessage),
      signal_message_serializer_(builder_->Serializer()->SignalMessage),
      remote_address_(std::move(remote_address)) {}

std::shared_ptr<Cipher> NewCipher(std::shared_ptr<Builder> builder, protocol::SignalAddress remote_address) {
  return std::make_shared<Cipher>(std::move(builder), std::move(remote_address));
}

kit::Result<std::shared_ptr<protocol::CiphertextMessage>> Cipher::Encrypt(const kit::Context& ctx,
                                                                          std::string_view plaintext) {
  std::shared_ptr<state::record::Session> loaded = TRY(session_store_->LoadSession(ctx, remote_address_));
  if (!loaded) return kit::NewError("LoadSession returned nil");
  auto state = std::make_shared<state::record::State>(*loaded->SessionState());
  if (!state->HasSenderChain()) return ErrUninitializedSession;

  keys::chain::Key chain_key = state->SenderChainKey();
  keys::message::Keys message_keys = TRY(chain_key.MessageKeys());
  std::string body = TRY(cipher::EncryptCbc(std::string_view(message_keys.Iv()), message_keys.CipherKey(), plaintext));

  protocol::SignalMessage message = TRY(protocol::NewSignalMessage(
      state->Version(), chain_key.Index(), state->PreviousCounter(), message_keys.MacKey(), *state->SenderRatchetKey(),
      std::move(body), state->LocalIdentityKey(), state->RemoteIdentityKey(), signal_message_serializer_));

  std::shared_ptr<protocol::CiphertextMessage> out;
  if (state->HasUnacknowledgedPreKeyMessage()) {
    state::record::UnackPreKeyMessageItems items = TRY(state->GetUnackPreKeyMessageItems());
    protocol::PreKeySignalMessage pre_key_message = TRY(protocol::NewPreKeySignalMessage(
        state->Version(), state->LocalRegistrationID(), items.PreKeyID(), items.SignedPreKeyID(), *items.BaseKey(),
        state->LocalIdentityKey(), message, pre_key_message_serializer_, signal_message_serializer_));
    out = std::make_shared<protocol::PreKeySignalMessage>(std::move(pre_key_message));
  } else {
    out = std::make_shared<protocol::SignalMessage>(std::move(message));
  }

  state->SetSenderChainKey(chain_key.NextKey());

  bool trusted = TRY(identity_key_store_->IsTrustedIdentity(ctx, remote_address_, state->RemoteIdentityKey()));
  if (!trusted) return ErrUntrustedIdentity;
  auto record = std::make_shared<state::record::Session>(*loaded);
  identity::Key remote = state->RemoteIdentityKey();
  record->SetState(std::move(state));
  TRY(identity_key_store_->SaveIdentity(ctx, remote_address_, remote));
  TRY(session_store_->StoreSession(ctx, remote_address_, record));
  return out;
}

kit::Result<std::string> Cipher::Decrypt(const kit::Context& ctx, const protocol::SignalMessage& message) {
  DecryptResult r = TRY(DecryptAndGetKey(ctx, message));
  return std::move(r.plaintext);
}

kit::Result<DecryptResult> Cipher::DecryptAndGetKey(const kit::Context& ctx, const protocol::SignalMessage& message) {
  bool has = TRY(session_store_->ContainsSession(ctx, remote_address_));
  if (!has) return kit::Errorf("%w %s", ErrNoSessionForUser, remote_address_.String());
  std::shared_ptr<state::record::Session> loaded = TRY(session_store_->LoadSession(ctx, remote_address_));
  if (!loaded) return kit::NewError("LoadSession returned nil");
  auto record = std::make_shared<state::record::Session>(*loaded);
  DecryptResult result = TRY(DecryptWithRecord(ctx, *record, message));

  const identity::Key& remote = record->SessionState()->RemoteIdentityKey();
  bool trusted = TRY(identity_key_store_->IsTrustedIdentity(ctx, remote_address_, remote));
  if (!trusted) return ErrUntrustedIdentity;
  TRY(identity_key_store_->SaveIdentity(ctx, remote_address_, remote));
  TRY(session_store_->StoreSession(ctx, remote_address_, record));
  return result;
}

kit::Result<std::string> Cipher::DecryptMessage(const kit::Context& ctx, const protocol::PreKeySignalMessage& message) {
  DecryptResult r = TRY(DecryptMessageReturnKey(ctx, message));
  return std::move(r.plaintext);
}

kit::Result<DecryptResult> Cipher::DecryptMessageReturnKey(const kit::Context& ctx,
                                                           const protocol::PreKeySignalMessage& message) {
  std::shared_ptr<state::record::Session> loaded = TRY(session_store_->LoadSession(ctx, remote_address_));
  if (!loaded) return kit::NewError("LoadSession returned nil");
  auto record = std::make_shared<state::record::Session>(*loaded);
  optional::Uint32 unsigned_pre_key_id = TRY(builder_->ProcessWithoutSavingIdentity(ctx, *record, message));
  DecryptResult result = TRY(DecryptWithRecord(ctx, *record, message.WhisperMessage()));
  TRY(identity_key_store_->SaveIdentity(ctx, remote_address_, message.IdentityKey()));
  TRY(session_store_->StoreSession(ctx, remote_address_, record));
  if (!unsigned_pre_key_id.IsEmpty) TRY(pre_key_store_->RemovePreKey(ctx, unsigned_pre_key_id.Value));
  return result;
}

kit::Result<DecryptResult> Cipher::DecryptWithRecord(const kit::Context& ctx, state::record::Session& record,
                                                     const protocol::SignalMessage& message) {
  auto current = std::make_shared<state::record::State>(*record.SessionState());
  auto first = DecryptWithState(ctx, *current, message);
  if (first.ok()) {
    record.SetState(std::move(current));
    return first;
  }
  if (kit::Is(first.error(), ErrOldCounter)) return first.error();
  SIGNAL_LOG_WARNING(first.error());

  const auto& previous = record.PreviousSessionStates();
  for (size_t i = 0; i < previous.size(); i++) {
    auto candidate = std::make_shared<state::record::State>(*previous[i]);
    auto r = DecryptWithState(ctx, *candidate, message);
    if (r.ok()) {
      record.RemovePreviousState(i);
      record.PromoteState(std::move(candidate));
      return r;
    }
    if (kit::Is(r.error(), ErrOldCounter)) return r.error();
  }
  return ErrNoValidSessions;
}

kit::Result<DecryptResult> Cipher::DecryptWithState(const kit::Context&, state::record::State& state,
                                                    const protocol::SignalMessage& message) {
  if (!state.HasSenderChain()) {
    SIGNAL_LOG_ERROR("Unable to decrypt message with state: ", ErrUninitializedSession);
    return ErrUninitializedSession;
  }
  if (message.MessageVersion() != state.Version()) {
    SIGNAL_LOG_ERROR("Unable to decrypt message with state: ", ErrWrongMessageVersion);
    return ErrWrongMessageVersion;
  }
  auto chain_key = getOrCreateChainKey(state, message.SenderRatchetKey());
  if (!chain_key.ok()) {
    SIGNAL_LOG_ERROR("Unable to get or create chain key: ", chain_key.error());
    return kit::Errorf("failed to get or create chain key: %w", chain_key.error());
  }
  auto message_keys = getOrCreateMessageKeys(state, message.SenderRatchetKey(), *chain_key, message.Counter());
  if (!message_keys.ok()) {
    SIGNAL_LOG_ERROR("Unable to get or create message keys: ", message_keys.error());
    return kit::Errorf("failed to get or create message keys: %w", message_keys.error());
  }
  kit::Error mac = message.VerifyMac(message.MessageVersion(), state.RemoteIdentityKey(), state.LocalIdentityKey(),
                                     message_keys->MacKey());
  if (mac) {
    SIGNAL_LOG_ERROR("Unable to verify ciphertext mac: ", mac);
    return kit::Errorf("failed to verify ciphertext MAC: %w", mac);
  }
  std::string plaintext = TRY(DecryptWithKey(message, *message_keys));
  state.ClearUnackPreKeyMessage();
  return DecryptResult{std::move(plaintext), std::move(*message_keys)};
}

kit::Result<std::string> Cipher::DecryptWithKey(const protocol::SignalMessage& message,
                                                const keys::message::Keys& keys) {
  auto plain = cipher::DecryptCbc(std::string_view(keys.Iv()), keys.CipherKey(), message.Body());
  if (!plain.ok()) {
    SIGNAL_LOG_ERROR("Unable to get plain text from ciphertext: ", plain.error());
    return plain.error();
  }
  return plain;
}

kit::Result<keys::chain::Key> Cipher::getOrCreateChainKey(state::record::State& state,
                                                          const ecc::ECPublicKeyPtr& their_ratchet_key) {
  if (auto existing = state.ReceiverChainKey(*their_ratchet_key)) return *existing;

  keys::session::KeyPair receiving = TRY(state.RootKey().CreateChain(*their_ratchet_key, state.SenderRatchetKeyPair()));
  ecc::ECKeyPair our_new_ratchet_key = ecc::GenerateKeyPair(builder_->Random());
  keys::session::KeyPair sending = TRY(receiving.RootKey.CreateChain(*their_ratchet_key, our_new_ratchet_key));
  state.SetRootKey(sending.RootKey);
  state.AddReceiverChain(their_ratchet_key, receiving.ChainKey);
  uint32_t index = state.SenderChainKey().Index();
  state.SetPreviousCounter(index == 0 ? 0 : index - 1);
  state.SetSenderChain(std::move(our_new_ratchet_key), sending.ChainKey);
  return receiving.ChainKey;
}

kit::Result<keys::message::Keys> Cipher::getOrCreateMessageKeys(state::record::State& state,
                                                                const ecc::ECPublicKeyPtr& their_ratchet_key,
                                                                keys::chain::Key chain_key, uint32_t counter) {
  if (chain_key.Index() > counter) {
    if (state.HasMessageKeys(*their_ratchet_key, counter)) {
      return *state.RemoveMessageKeys(*their_ratchet_key, counter);
    }
    return kit::Errorf("%w (index: %d, count: %d)", ErrOldCounter, chain_key.Index(), counter);
  }
  if (counter - chain_key.Index() > kMaxMessageKeyGap) return ErrTooFarIntoFuture;
  while (chain_key.Index() < counter) {
    keys::message::Keys skipped = TRY(chain_key.MessageKeys());
    state.SetMessageKeys(*their_ratchet_key, std::move(skipped));
    chain_key = chain_key.NextKey();
  }
  state.SetReceiverChainKey(*their_ratchet_key, chain_key.NextKey());
  return chain_key.MessageKeys();
}

}  // namespace signal_protocol::session
