#include "signal/session/cipher.h"

#include <optional>
#include <vector>

#include "kit/format.h"
#include "signal/cipher/cbc.h"
#include "signal/errors.h"
#include "signal/logger/logger.h"

namespace signal_protocol::session {

namespace {
constexpr uint32_t kMaxMessageKeyGap = 2000;
constexpr size_t kCurrentState = static_cast<size_t>(-1);
}  // namespace

// Everything that decrypting one message with one state changes, worked out
// before any of it is made.
struct Cipher::Plan {
  state::record::State* state = nullptr;
  size_t archived = kCurrentState;  // the index of the archived state that decrypts
  // The message's own key: every message outlives its plan, so the key
  // is not shared again for each attempt.
  const ecc::ECPublicKeyPtr* their_ratchet_key = nullptr;
  // The receiver chain for their ratchet key, when the state has one.
  std::optional<size_t> chain_index;
  // A ratchet step: the new root key, a receiver chain for their ratchet key
  // and a new sender chain. Only made for a step, so a message on a known
  // chain neither builds nor destroys it.
  struct Ratchet {
    keys::root::Key root_key;
    keys::chain::Key receiver_chain_key;
    ecc::ECKeyPair sender_ratchet_key;
    keys::chain::Key sender_chain_key;
  };
  std::optional<Ratchet> ratchet;
  // The message's keys are taken out of the stored skipped keys; or else the
  // chain moves on, storing the keys of the messages it passes.
  bool stored_keys = false;
  uint32_t counter = 0;
  std::vector<keys::message::Keys> skipped;
  // The message is the next on its chain: the chain's key steps in place.
  // After a gap the key that follows is `next_chain_key`.
  bool step = false;
  keys::chain::Key::NextBytes step_to;  // the bytes the key steps to
  keys::chain::Key next_chain_key;
  DecryptResult result;
};

// What a commit replaced: an in-order message on a known chain changes only
// that chain's key; anything else keeps the whole state (and the record's
// list of states when an archived one is promoted). Once armed, put back
// when it goes unless kept: so also when a store call throws.
class Cipher::Undo {
 public:
  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (armed_) Restore();
  }

  void Arm(state::record::Session* record, state::record::State* state) {
    armed_ = true;
    record_ = record;
    state_ = state;
  }
  // Copies, made only for a message that changes more than a chain key:
  // out of the in-order message's path.
  [[gnu::noinline]] void SaveRecord() { record_before_.emplace(*record_); }
  [[gnu::noinline]] void SaveState() { state_before_.emplace(*state_); }
  void SaveChainKey(size_t index, const keys::chain::Key& key) {
    chain_index_ = index;
    chain_key_before_.emplace(key);
  }
  // The store took the changed record.
  void Keep() { armed_ = false; }

 private:
  [[gnu::cold, gnu::noinline]] void Restore() {
    if (record_before_) *record_ = std::move(*record_before_);
    if (state_before_) *state_ = std::move(*state_before_);
    if (chain_key_before_) {
      if (keys::chain::Key* key = state_->MutableReceiverChainKey(chain_index_)) chain_key_before_->PutBack(*key);
    }
  }

  bool armed_ = false;
  state::record::Session* record_ = nullptr;
  std::optional<state::record::Session> record_before_;
  state::record::State* state_ = nullptr;
  std::optional<state::record::State> state_before_;
  size_t chain_index_ = 0;
  std::optional<keys::chain::Key::Saved> chain_key_before_;
};

namespace {

// A chain key stepped in place, stepped back when this goes unless kept:
// also when a store call throws.
class StepGuard {
 public:
  StepGuard(keys::chain::Key& key, const keys::chain::Key::NextBytes& next) : key_(key), before_(key) {
    key_.StepTo(next);
  }
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;
  ~StepGuard() {
    if (armed_) before_.PutBack(key_);
  }
  void Keep() { armed_ = false; }

 private:
  keys::chain::Key& key_;
  const keys::chain::Key::Saved before_;
  bool armed_ = true;
};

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
  // Every message sent runs through here: each failure is a branch off the
  // path, so the code the path runs lies together.
  std::shared_ptr<state::record::Session> record = TRY(session_store_->LoadSession(ctx, remote_address_));
  if (!record) [[unlikely]]
    return kit::NewError("LoadSession returned nil");
  state::record::State& state = *record->SessionState();
  const state::record::Chain* sender = state.SenderChain();
  if (sender == nullptr) [[unlikely]]
    return ErrUninitializedSession;

  // The state's own chain key: read in place, stepped in place below.
  keys::chain::Key& chain_key = *state.MutableSenderChainKey();
  keys::chain::Key::NextBytes next_key;
  keys::message::Keys message_keys = TRY(chain_key.MessageKeys(next_key));
  std::string body = TRY(cipher::EncryptCbc(message_keys.Iv(), message_keys.CipherKey(), plaintext));

  std::shared_ptr<protocol::SignalMessage> message = TRY(protocol::NewSharedSignalMessage(
      state.Version(), chain_key.Index(), state.PreviousCounter(), message_keys.MacKey(),
      sender->SenderRatchetKeyPair().PublicKey(), std::move(body), state.LocalIdentityKey(), state.RemoteIdentityKey(),
      signal_message_serializer_));

  std::shared_ptr<protocol::CiphertextMessage> out;
  if (state.HasUnacknowledgedPreKeyMessage()) [[unlikely]] {
    out = TRY(WrapInPreKeyMessage(state, *message));
  } else {
    out = std::move(message);
  }

  // The record may be the very object a store caches: from here on a
  // failure puts the chain key back.
  StepGuard step(chain_key, next_key);
  bool trusted = TRY(identity_key_store_->IsTrustedIdentity(ctx, remote_address_, state.RemoteIdentityKey()));
  if (!trusted) [[unlikely]]
    return ErrUntrustedIdentity;
  TRY(identity_key_store_->SaveIdentity(ctx, remote_address_, state.RemoteIdentityKey()));
  TRY(session_store_->StoreSession(ctx, remote_address_, record));
  step.Keep();
  return out;
}

kit::Result<std::shared_ptr<protocol::CiphertextMessage>> Cipher::WrapInPreKeyMessage(
    const state::record::State& state, const protocol::SignalMessage& message) {
  state::record::UnackPreKeyMessageItems items = TRY(state.GetUnackPreKeyMessageItems());
  protocol::PreKeySignalMessage pre_key_message = TRY(protocol::NewPreKeySignalMessage(
      state.Version(), state.LocalRegistrationID(), items.PreKeyID(), items.SignedPreKeyID(), *items.BaseKey(),
      state.LocalIdentityKey(), message, pre_key_message_serializer_, signal_message_serializer_));
  return std::make_shared<protocol::PreKeySignalMessage>(std::move(pre_key_message));
}

kit::Result<std::string> Cipher::Decrypt(const kit::Context& ctx, const protocol::SignalMessage& message) {
  // The plaintext straight out of the plan: the keys are not handed on.
  Plan plan;
  TRY(DecryptWithStore(ctx, message, plan));
  return std::move(plan.result.plaintext);
}

kit::Result<DecryptResult> Cipher::DecryptAndGetKey(const kit::Context& ctx, const protocol::SignalMessage& message) {
  Plan plan;
  TRY(DecryptWithStore(ctx, message, plan));
  return std::move(plan.result);
}

kit::Error Cipher::DecryptWithStore(const kit::Context& ctx, const protocol::SignalMessage& message, Plan& plan) {
  // Every message received runs through here: each failure is a branch off
  // the path, so the code the path runs lies together.
  bool has = TRY(session_store_->ContainsSession(ctx, remote_address_));
  if (!has) [[unlikely]]
    return kit::Errorf("%w %s", ErrNoSessionForUser, remote_address_.String());
  std::shared_ptr<state::record::Session> record = TRY(session_store_->LoadSession(ctx, remote_address_));
  if (!record) [[unlikely]]
    return kit::NewError("LoadSession returned nil");
  TRY(PlanWithRecord(*record, message, plan));

  // The state that decrypts is the record's current one afterwards.
  const identity::Key& remote = plan.state->RemoteIdentityKey();
  bool trusted = TRY(identity_key_store_->IsTrustedIdentity(ctx, remote_address_, remote));
  if (!trusted) [[unlikely]]
    return ErrUntrustedIdentity;
  TRY(identity_key_store_->SaveIdentity(ctx, remote_address_, remote));
  Undo undo;
  commit(record.get(), plan, &undo);
  TRY(session_store_->StoreSession(ctx, remote_address_, record));
  undo.Keep();
  return {};
}

kit::Result<std::string> Cipher::DecryptMessage(const kit::Context& ctx, const protocol::PreKeySignalMessage& message) {
  DecryptResult r = TRY(DecryptMessageReturnKey(ctx, message));
  return std::move(r.plaintext);
}

kit::Result<DecryptResult> Cipher::DecryptMessageReturnKey(const kit::Context& ctx,
                                                           const protocol::PreKeySignalMessage& message) {
  std::shared_ptr<state::record::Session> loaded = TRY(session_store_->LoadSession(ctx, remote_address_));
  if (!loaded) return kit::NewError("LoadSession returned nil");
  // A new session goes into a copy of the record, which shares its states;
  // those change only through the commit below.
  auto record = std::make_shared<state::record::Session>(*loaded);
  optional::Uint32 unsigned_pre_key_id = TRY(builder_->ProcessWithoutSavingIdentity(ctx, *record, message));
  Plan plan;
  TRY(PlanWithRecord(*record, message.WhisperMessage(), plan));
  TRY(identity_key_store_->SaveIdentity(ctx, remote_address_, message.IdentityKey()));
  Undo undo;
  commit(record.get(), plan, &undo);
  TRY(session_store_->StoreSession(ctx, remote_address_, record));
  undo.Keep();
  if (!unsigned_pre_key_id.IsEmpty) TRY(pre_key_store_->RemovePreKey(ctx, unsigned_pre_key_id.Value));
  return std::move(plan.result);
}

kit::Result<DecryptResult> Cipher::DecryptWithRecord(const kit::Context&, state::record::Session& record,
                                                     const protocol::SignalMessage& message) {
  Plan plan;
  TRY(PlanWithRecord(record, message, plan));
  commit(&record, plan, nullptr);
  return std::move(plan.result);
}

kit::Result<DecryptResult> Cipher::DecryptWithState(const kit::Context&, state::record::State& state,
                                                    const protocol::SignalMessage& message) {
  Plan plan;
  TRY(PlanWithState(state, message, plan));
  commit(nullptr, plan, nullptr);
  return std::move(plan.result);
}

kit::Result<std::string> Cipher::DecryptWithKey(const protocol::SignalMessage& message,
                                                const keys::message::Keys& keys) {
  auto plain = cipher::DecryptCbc(std::string_view(keys.Iv()), keys.CipherKey(), message.Body());
  if (!plain.ok()) [[unlikely]] {
    SIGNAL_LOG_ERROR("Unable to get plain text from ciphertext: ", plain.error());
    return plain.error();
  }
  return plain;
}

kit::Error Cipher::PlanWithRecord(state::record::Session& record, const protocol::SignalMessage& message, Plan& plan) {
  kit::Error first = PlanWithState(*record.SessionState(), message, plan);
  if (!first) [[likely]] {
    plan.archived = kCurrentState;
    return {};
  }
  if (kit::Is(first, ErrOldCounter)) return first;
  SIGNAL_LOG_WARNING(first);

  const auto& previous = record.PreviousSessionStates();
  for (size_t i = 0; i < previous.size(); i++) {
    kit::Error err = PlanWithState(*previous[i], message, plan);
    if (!err) {
      plan.archived = i;
      return {};
    }
    if (kit::Is(err, ErrOldCounter)) return err;
  }
  return ErrNoValidSessions;
}

kit::Error Cipher::PlanWithState(state::record::State& state, const protocol::SignalMessage& message, Plan& plan) {
  if (!state.HasSenderChain()) [[unlikely]] {
    SIGNAL_LOG_ERROR("Unable to decrypt message with state: ", ErrUninitializedSession);
    return ErrUninitializedSession;
  }
  if (message.MessageVersion() != state.Version()) [[unlikely]] {
    SIGNAL_LOG_ERROR("Unable to decrypt message with state: ", ErrWrongMessageVersion);
    return ErrWrongMessageVersion;
  }
  plan.state = &state;
  plan.their_ratchet_key = &message.SenderRatchetKey();
  auto chain_key = PlanChainKey(state, message.SenderRatchetKey(), plan);
  if (!chain_key.ok()) [[unlikely]] {
    SIGNAL_LOG_ERROR("Unable to get or create chain key: ", chain_key.error());
    return kit::Errorf("failed to get or create chain key: %w", chain_key.error());
  }
  auto message_keys = PlanMessageKeys(state, **chain_key, message.Counter(), plan);
  if (!message_keys.ok()) [[unlikely]] {
    SIGNAL_LOG_ERROR("Unable to get or create message keys: ", message_keys.error());
    return kit::Errorf("failed to get or create message keys: %w", message_keys.error());
  }
  kit::Error mac = message.VerifyMac(message.MessageVersion(), state.RemoteIdentityKey(), state.LocalIdentityKey(),
                                     message_keys->MacKey());
  if (mac) [[unlikely]] {
    SIGNAL_LOG_ERROR("Unable to verify ciphertext mac: ", mac);
    return kit::Errorf("failed to verify ciphertext MAC: %w", mac);
  }
  plan.result.plaintext = TRY(DecryptWithKey(message, *message_keys));
  plan.result.keys = std::move(*message_keys);
  return {};
}

kit::Result<const keys::chain::Key*> Cipher::PlanChainKey(const state::record::State& state,
                                                          const ecc::ECPublicKeyPtr& their_ratchet_key, Plan& plan) {
  plan.ratchet.reset();
  plan.chain_index = state.ReceiverChainIndex(*their_ratchet_key);
  // The state's own key, read in place: the commit replaces it.
  if (plan.chain_index) [[likely]]
    return &state.ReceiverChains()[*plan.chain_index].ChainKey();

  keys::session::KeyPair receiving = TRY(state.RootKey().CreateChain(*their_ratchet_key, state.SenderRatchetKeyPair()));
  ecc::ECKeyPair our_new_ratchet_key = ecc::GenerateKeyPair(builder_->Random());
  keys::session::KeyPair sending = TRY(receiving.RootKey.CreateChain(*their_ratchet_key, our_new_ratchet_key));
  Plan::Ratchet& step = plan.ratchet.emplace();
  step.root_key = std::move(sending.RootKey);
  step.receiver_chain_key = std::move(receiving.ChainKey);
  step.sender_ratchet_key = std::move(our_new_ratchet_key);
  step.sender_chain_key = std::move(sending.ChainKey);
  return &step.receiver_chain_key;
}

kit::Result<keys::message::Keys> Cipher::PlanMessageKeys(const state::record::State& state,
                                                         const keys::chain::Key& chain_key, uint32_t counter,
                                                         Plan& plan) {
  plan.stored_keys = false;
  plan.counter = counter;
  plan.skipped.clear();
  plan.step = false;
  if (chain_key.Index() > counter) [[unlikely]] {
    // A ratchet step's new chain starts at 0 and so never gets here.
    if (const std::optional<size_t>& i = plan.chain_index) {
      for (const auto& k : state.ReceiverChains()[*i].MessageKeys()) {
        if (k.Index() == counter) {
          plan.stored_keys = true;
          return k;
        }
      }
    }
    return kit::Errorf("%w (index: %d, count: %d)", ErrOldCounter, chain_key.Index(), counter);
  }
  if (counter - chain_key.Index() > kMaxMessageKeyGap) [[unlikely]]
    return ErrTooFarIntoFuture;
  if (chain_key.Index() == counter) [[likely]] {
    plan.step = true;
    return chain_key.MessageKeys(plan.step_to);
  }
  keys::chain::Key key = chain_key;
  while (key.Index() < counter) {
    plan.skipped.push_back(TRY(key.MessageKeys()));
    key = key.NextKey();
  }
  plan.next_chain_key = key.NextKey();
  return key.MessageKeys();
}

void Cipher::commit(state::record::Session* record, Plan& plan, Undo* undo) {
  state::record::State& state = *plan.state;
  const ecc::ECPublicKeyable& their = **plan.their_ratchet_key;
  const bool promote = record != nullptr && plan.archived != kCurrentState;
  // An in-order message on a known chain changes only that chain's key.
  const bool key_only = !plan.ratchet && !plan.stored_keys && plan.skipped.empty() &&
                        !state.HasUnacknowledgedPreKeyMessage() && plan.chain_index.has_value();
  // Armed before anything changes: an exception part-way through the
  // commit (a copy below running out of memory) also puts back what had
  // been replaced by then.
  if (undo != nullptr) {
    undo->Arm(record, &state);
    if (!key_only) [[unlikely]]
      undo->SaveState();
    if (promote) [[unlikely]]
      undo->SaveRecord();
  }

  if (plan.ratchet) [[unlikely]] {
    Plan::Ratchet& step = *plan.ratchet;
    state.SetRootKey(std::move(step.root_key));
    state.AddReceiverChain(*plan.their_ratchet_key, std::move(step.receiver_chain_key));
    uint32_t index = state.SenderChain()->ChainKey().Index();
    state.SetPreviousCounter(index == 0 ? 0 : index - 1);
    state.SetSenderChain(std::move(step.sender_ratchet_key), std::move(step.sender_chain_key));
  }
  if (plan.stored_keys) [[unlikely]] {
    state.RemoveMessageKeys(their, plan.counter);
  } else if (plan.step) [[likely]] {
    // A ratchet step's chain was only added above.
    std::optional<size_t> i = plan.ratchet ? state.ReceiverChainIndex(their) : plan.chain_index;
    if (keys::chain::Key* key = i ? state.MutableReceiverChainKey(*i) : nullptr) {
      if (key_only && undo != nullptr) undo->SaveChainKey(*i, *key);
      key->StepTo(plan.step_to);
    }
  } else {
    for (auto& k : plan.skipped) state.SetMessageKeys(their, std::move(k));
    state.SetReceiverChainKey(their, std::move(plan.next_chain_key));
  }
  state.ClearUnackPreKeyMessage();

  if (promote) [[unlikely]] {
    std::shared_ptr<state::record::State> promoted = record->PreviousSessionStates()[plan.archived];
    record->RemovePreviousState(plan.archived);
    record->PromoteState(std::move(promoted));
  }
}

}  // namespace signal_protocol::session
