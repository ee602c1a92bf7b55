/*
 * Sets up a session from either end of the X3DH agreement. ProcessBundle plays the initiator: it
 * checks the bundle, makes fresh keys, builds a new state and stores the record itself. Process
 * and ProcessWithoutSavingIdentity play the responder through processV3, which changes the
 * caller's record and leaves storing it to the caller. Both ends archive a used state before
 * installing the new one, and do the fallible key derivation before the session is replaced.
 */
#include "signal/session/builder.h"

#include "kit/format.h"
#include "signal/ecc/signature.h"
#include "signal/errors.h"
#include "signal/ratchet/key_agreement.h"

namespace signal_protocol::session {

namespace {
// A one-time pre-key ID that names no key to remove.
constexpr uint32_t kMediumMaxValue = 0xFFFFFF;
}  // namespace

// A null `rand` is replaced by kit::SecureRandom() here, because ProcessBundle and Random()
// dereference rand_ without checking it.
Builder::Builder(std::shared_ptr<state::store::Session> session_store,
                 std::shared_ptr<state::store::PreKey> pre_key_store,
                 std::shared_ptr<state::store::SignedPreKey> signed_pre_key_store,
                 std::shared_ptr<state::store::IdentityKey> identity_key_store, protocol::SignalAddress remote_address,
                 std::shared_ptr<const serialize::Serializer> serializer, std::shared_ptr<kit::RandomSource> rand)
    : session_store_(std::move(session_store)),
      pre_key_store_(std::move(pre_key_store)),
      signed_pre_key_store_(std::move(signed_pre_key_store)),
      identity_key_store_(std::move(identity_key_store)),
      remote_address_(std::move(remote_address)),
      serializer_(std::move(serializer)),
      rand_(rand ? std::move(rand) : kit::SecureRandom()) {}

std::shared_ptr<Builder> NewBuilderFromSignal(std::shared_ptr<state::store::SignalProtocol> store,
                                              protocol::SignalAddress remote_address,
                                              std::shared_ptr<const serialize::Serializer> serializer,
                                              std::shared_ptr<kit::RandomSource> rand) {
  return std::make_shared<Builder>(store, store, store, store, std::move(remote_address), std::move(serializer),
                                   std::move(rand));
}

kit::Error Builder::ProcessBundle(const kit::Context& ctx, const keys::prekey::Bundle& bundle) {
  bool trusted = TRY(identity_key_store_->IsTrustedIdentity(ctx, remote_address_, bundle.IdentityKey()));
  if (!trusted) return ErrUntrustedIdentity;
  if (!bundle.SignedPreKey()) return ErrNoSignedPreKeyFound;
  // The signature covers the serialized signed pre-key and ties it to the identity key accepted
  // above. A missing public key counts as a bad signature, and testing it first keeps the null
  // from being dereferenced.
  if (!bundle.IdentityKey().PublicKey() ||
      !ecc::VerifySignature(*bundle.IdentityKey().PublicKey(), bundle.SignedPreKey()->Serialize(),
                            bundle.SignedPreKeySignature())) {
    return ErrInvalidSignatureOnDeviceKey;
  }
  std::shared_ptr<state::record::Session> loaded = TRY(session_store_->LoadSession(ctx, remote_address_));
  if (!loaded) return kit::NewError("LoadSession returned nil");

  // Drawn before the sending ratchet key below. Swapping the two draws would give different keys
  // from the same recorded random bytes.
  ecc::ECKeyPair our_base_key = ecc::GenerateKeyPair(*rand_);
  ratchet::SenderParameters params = ratchet::NewEmptySenderParameters();
  params.SetOurIdentityKey(identity_key_store_->GetIdentityKeyPair());
  params.SetOurBaseKey(our_base_key);
  params.SetTheirIdentityKey(bundle.IdentityKey());
  params.SetTheirSignedPreKey(bundle.SignedPreKey());
  // The peer has sent no ratchet key yet, so its signed pre-key stands in for one. processV3 makes
  // the same choice on the other end, and the two must agree for the chains to match.
  params.SetTheirRatchetKey(bundle.SignedPreKey());
  params.SetTheirOneTimePreKey(bundle.PreKey());

  // The loaded record stays as it was until the new one is stored.
  auto record = std::make_shared<state::record::Session>(*loaded);
  if (!record->IsFresh()) record->ArchiveCurrentState();

  keys::session::KeyPair derived = TRY(ratchet::CalculateSenderSession(params));
  ecc::ECKeyPair sending_ratchet_key = ecc::GenerateKeyPair(*rand_);
  // The initiator goes one ratchet step further than the agreement: the derived root key, their
  // ratchet key and our new key pair give the sending chain and the next root key.
  keys::session::KeyPair sending_chain =
      TRY(derived.RootKey.CreateChain(*params.TheirRatchetKey(), sending_ratchet_key));

  // The state takes its serializer from the record, not from serializer_, which this class only
  // hands out through its accessor.
  auto state = std::make_shared<state::record::State>(record->SessionState()->Serializer());
  state->SetVersion(protocol::kCurrentVersion);
  state->SetRemoteIdentityKey(params.TheirIdentityKey());
  state->SetLocalIdentityKey(params.OurIdentityKey().PublicKey());
  // The chain straight from the agreement is the one we receive on; processV3 installs its
  // counterpart as the responder's sending chain.
  state->AddReceiverChain(params.TheirRatchetKey(), derived.ChainKey);
  state->SetSenderChain(sending_ratchet_key, sending_chain.ChainKey);
  // The root key after the extra step, not derived.RootKey, which CreateChain has already used.
  state->SetRootKey(sending_chain.RootKey);
  // Keeps what the peer needs to derive the same session: both pre-key IDs and our public base
  // key, the values processV3 reads from a pre-key message.
  state->SetUnacknowledgedPreKeyMessage(bundle.PreKeyID(), bundle.SignedPreKeyID(), our_base_key.PublicKey());
  state->SetLocalRegistrationID(identity_key_store_->GetLocalRegistrationID());
  state->SetRemoteRegistrationID(bundle.RegistrationID());
  state->SetSenderBaseKey(our_base_key.PublicKey());
  record->SetState(std::move(state));

  // The session goes in first, so an error from SaveIdentity is returned with the new session
  // already stored.
  TRY(session_store_->StoreSession(ctx, remote_address_, record));
  TRY(identity_key_store_->SaveIdentity(ctx, remote_address_, bundle.IdentityKey()));
  return kit::Error();
}

kit::Result<optional::Uint32> Builder::ProcessWithoutSavingIdentity(const kit::Context& ctx,
                                                                    state::record::Session& record,
                                                                    const protocol::PreKeySignalMessage& message) {
  bool trusted = TRY(identity_key_store_->IsTrustedIdentity(ctx, remote_address_, message.IdentityKey()));
  if (!trusted) return ErrUntrustedIdentity;
  return processV3(ctx, record, message);
}

kit::Result<optional::Uint32> Builder::Process(const kit::Context& ctx, state::record::Session& record,
                                               const protocol::PreKeySignalMessage& message) {
  // A failure here returns before the identity is saved. A repeated message still succeeds, with
  // an empty ID, and so saves the identity again.
  optional::Uint32 id = TRY(ProcessWithoutSavingIdentity(ctx, record, message));
  TRY(identity_key_store_->SaveIdentity(ctx, remote_address_, message.IdentityKey()));
  return id;
}

kit::Result<optional::Uint32> Builder::processV3(const kit::Context& ctx, state::record::Session& record,
                                                 const protocol::PreKeySignalMessage& message) {
  // A repeat of a message whose session is already held stops here, before any pre-key is loaded:
  // its one-time pre-key may have been removed after the first. The message must carry a base key,
  // since it is dereferenced unchecked.
  if (record.HasSessionState(message.MessageVersion(), message.BaseKey()->Serialize())) {
    return optional::NewEmptyUint32();
  }
  std::shared_ptr<state::record::SignedPreKey> signed_pre_key =
      TRY(signed_pre_key_store_->LoadSignedPreKey(ctx, message.SignedPreKeyID()));
  if (!signed_pre_key) return kit::Errorf("%w with ID %d", ErrNoSignedPreKeyFound, message.SignedPreKeyID());

  ratchet::ReceiverParameters params = ratchet::NewEmptyReceiverParameters();
  params.SetTheirBaseKey(message.BaseKey());
  params.SetTheirIdentityKey(message.IdentityKey());
  params.SetOurIdentityKeyPair(identity_key_store_->GetIdentityKeyPair());
  params.SetOurSignedPreKey(signed_pre_key->KeyPair());
  params.SetOurRatchetKey(signed_pre_key->KeyPair());

  // The one-time pre-key is optional, but once the message names one it has to be found, as the
  // initiator's agreement included it.
  if (!message.PreKeyID().IsEmpty) {
    std::shared_ptr<state::record::PreKey> one_time = TRY(pre_key_store_->LoadPreKey(ctx, message.PreKeyID().Value));
    if (!one_time) return kit::Errorf("%w with ID %d", ErrPreKeyNotReturned, message.PreKeyID().Value);
    params.SetOurOneTimePreKey(one_time->KeyPair());
  }

  // Derive first, so a failure leaves the record as it was.
  keys::session::KeyPair derived = TRY(ratchet::CalculateReceiverSession(params));
  ecc::ECPublicKeyPtr base = TRY(ecc::DecodePoint(message.BaseKey()->Serialize(), 0));

  if (!record.IsFresh()) record.ArchiveCurrentState();
  // SessionState() is dereferenced right after archiving, so the record must still have a current
  // state then.
  auto state = std::make_shared<state::record::State>(record.SessionState()->Serializer());
  state->SetVersion(protocol::kCurrentVersion);
  state->SetRemoteIdentityKey(message.IdentityKey());
  state->SetLocalIdentityKey(params.OurIdentityKeyPair().PublicKey());
  // The responder takes no extra ratchet step: it sends on the agreed chain under its signed
  // pre-key pair and sets no receiver chain here.
  state->SetSenderChain(params.OurRatchetKey(), derived.ChainKey);
  state->SetRootKey(derived.RootKey);
  state->SetLocalRegistrationID(identity_key_store_->GetLocalRegistrationID());
  state->SetRemoteRegistrationID(message.RegistrationID());
  state->SetSenderBaseKey(std::move(base));
  record.SetState(std::move(state));

  // For example, ID 5 is returned for removal, while 0xFFFFFF (16777215) is loaded and used above
  // like any other but reported as empty, so the caller is not told to remove it.
  if (message.PreKeyID().IsEmpty || message.PreKeyID().Value == kMediumMaxValue) return optional::NewEmptyUint32();
  return message.PreKeyID();
}

}  // namespace signal_protocol::session
