/*
 * Holds the working side of a session state and its conversion to and from the stored structures.
 * Saving runs from State::Serialize through Structure, which walks the chains and pending items
 * into plain structs, to the injected serializer. Loading goes the other way through
 * NewStateFromStructure, which builds a State only after the checked parts have decoded. In
 * between, the receiver chain and message key methods find their chain through ReceiverChainIndex,
 * and the vectors stay in insertion order because eviction takes the front element.
 */
#include "signal/state/record/state.h"

#include "kit/format.h"
#include "signal/logger/logger.h"
#include "signal/util/bytehelper/bytehelper.h"
#include "signal/util/errorhelper/multi_error.h"

namespace signal_protocol::state::record {

namespace {

// A null key becomes nullopt, so it is stored as null rather than as empty bytes. The serialised
// form is the one Decode reads back.
std::optional<std::string> PublicBytes(const ecc::ECPublicKeyPtr& k) {
  if (!k) return std::nullopt;
  return k->Serialize();
}

std::optional<std::string> PrivateBytes(const ecc::ECPrivateKeyPtr& k) {
  if (!k) return std::nullopt;
  return bytehelper::ArrayToString(k->Serialize());
}

// Bare key bytes without the type byte, as the pending key exchange stores them. Raw32 reads this
// form back, while Decode expects the output of PublicBytes, so the two pairs must not be mixed.
std::optional<std::string> RawPublic(const ecc::ECPublicKeyPtr& k) {
  if (!k) return std::nullopt;
  return bytehelper::ArrayToString(k->PublicKey());
}

// The first 32 bytes of a stored key, zero-filled when shorter.
ecc::KeyBytes Raw32(const std::optional<std::string>& b) { return bytehelper::SliceToArray(b.value_or("")); }

// Absent bytes are handed on as an empty string, so DecodePoint decides the outcome and callers
// have a single error path.
kit::Result<ecc::ECPublicKeyPtr> Decode(const std::optional<std::string>& b) {
  return ecc::DecodePoint(b.value_or(""), 0);
}

}  // namespace

ChainStructure Chain::Structure() const {
  ChainStructure s;
  s.SenderRatchetKeyPublic = PublicBytes(sender_ratchet_key_pair_.PublicKey());
  s.SenderRatchetKeyPrivate = PrivateBytes(sender_ratchet_key_pair_.PrivateKey());
  s.ChainKey = chain_key_.Structure();
  s.MessageKeys.reserve(MessageKeys().size());
  for (const auto& k : MessageKeys()) s.MessageKeys.push_back(k.Structure());
  return s;
}

// Fails when the public ratchet key does not decode or the chain key is absent. It serves both
// sender and receiver chains, so a missing private key is not an error here.
kit::Result<Chain> NewChainFromStructure(const ChainStructure& s) {
  ecc::ECPublicKeyPtr pub = TRY(Decode(s.SenderRatchetKeyPublic));
  // Must come before the return below, which dereferences ChainKey.
  if (!s.ChainKey.has_value()) return kit::NewError("stored chain has no chain key");
  ecc::ECPrivateKeyPtr priv;
  // Only a value of exactly 32 bytes is taken. Otherwise priv stays null, which is the normal form
  // of a receiver chain.
  if (s.SenderRatchetKeyPrivate.has_value() && s.SenderRatchetKeyPrivate->size() == 32) {
    priv = ecc::NewDjbECPrivateKey(bytehelper::SliceToArray(*s.SenderRatchetKeyPrivate));
  }
  std::vector<keys::message::Keys> message_keys;
  for (const auto& mk : s.MessageKeys) message_keys.push_back(keys::message::Keys::FromStructure(mk));
  // The derivation function is not part of the stored form, so it is supplied again whenever a
  // chain key is rebuilt.
  return Chain(ecc::ECKeyPair(std::move(pub), std::move(priv)),
               keys::chain::NewKeyFromStruct(*s.ChainKey, &kdf::DeriveSecrets), std::move(message_keys));
}

// Replaces the whole chain, so the new one starts with an empty message key list.
void State::SetSenderChain(ecc::ECKeyPair pair, keys::chain::Key chain_key) {
  sender_chain_ = Chain(std::move(pair), std::move(chain_key), {});
}

ecc::ECPublicKeyPtr State::SenderRatchetKey() const {
  return sender_chain_ ? sender_chain_->SenderRatchetKeyPair().PublicKey() : nullptr;
}

ecc::ECKeyPair State::SenderRatchetKeyPair() const {
  return sender_chain_ ? sender_chain_->SenderRatchetKeyPair() : ecc::ECKeyPair();
}

keys::chain::Key State::SenderChainKey() const {
  return sender_chain_ ? sender_chain_->ChainKey() : keys::chain::Key();
}

// Without a sender chain the key is dropped silently; call SetSenderChain first to create one.
void State::SetSenderChainKey(keys::chain::Key key) {
  if (sender_chain_) sender_chain_->SetChainKey(std::move(key));
}

// A linear search that compares raw key bytes, not pointers, so a separately decoded copy of the
// same key matches. The index holds only until the next AddReceiverChain: at the limit of 5,
// adding a chain erases index 0, so the chain at 3 moves to 2 and the new one sits at 4.
std::optional<size_t> State::ReceiverChainIndex(const ecc::ECPublicKeyable& their_key) const {
  const ecc::KeyBytes want = their_key.PublicKey();
  for (size_t i = 0; i < receiver_chains_.size(); i++) {
    const auto& pub = receiver_chains_[i].SenderRatchetKeyPair().PublicKey();
    // A chain without a public key cannot match, so it is logged and passed over, and the search
    // goes on to later chains.
    if (!pub) {
      SIGNAL_LOG_ERROR("Error getting receiverchain: ", "chain without ratchet key");
      continue;
    }
    if (pub->PublicKey() == want) return i;
  }
  return std::nullopt;
}

std::optional<keys::chain::Key> State::ReceiverChainKey(const ecc::ECPublicKeyable& their_key) const {
  auto i = ReceiverChainIndex(their_key);
  if (!i) return std::nullopt;
  return receiver_chains_[*i].ChainKey();
}

// Does nothing when no chain matches; a new chain has to come from AddReceiverChain.
void State::SetReceiverChainKey(const ecc::ECPublicKeyable& their_key, keys::chain::Key key) {
  auto i = ReceiverChainIndex(their_key);
  if (i) receiver_chains_[*i].SetChainKey(std::move(key));
}

// Does not look for an existing chain with the same key. Since lookups return the first match, a
// duplicate stays hidden until the older chain is gone.
void State::AddReceiverChain(ecc::ECPublicKeyPtr their_key, keys::chain::Key key) {
  // Only the other side's public half is known, so the private half is null and is stored as null.
  receiver_chains_.emplace_back(ecc::ECKeyPair(std::move(their_key), nullptr), std::move(key),
                                std::vector<keys::message::Keys>());
  // Appending or erasing can move the elements, so pointers from MutableReceiverChainKey must not
  // be kept across this call.
  if (receiver_chains_.size() > kMaxReceiverChains) receiver_chains_.erase(receiver_chains_.begin());
}

bool State::HasMessageKeys(const ecc::ECPublicKeyable& their_key, uint32_t counter) const {
  auto i = ReceiverChainIndex(their_key);
  if (!i) return false;
  for (const auto& k : receiver_chains_[*i].MessageKeys()) {
    if (k.Index() == counter) return true;
  }
  return false;
}

// Takes the key out of the list, so a second call for the same counter returns nullopt unless the
// key was added again. With indexes 4, 5 and 7 stored and counter 5, the match is at k = 1 and the
// list keeps 4 and 7.
std::optional<keys::message::Keys> State::RemoveMessageKeys(const ecc::ECPublicKeyable& their_key, uint32_t counter) {
  auto i = ReceiverChainIndex(their_key);
  if (!i) return std::nullopt;
  // The search uses the read-only view, so a miss never forces a list shared with a copied state
  // to be duplicated.
  const auto& list = receiver_chains_[*i].MessageKeys();
  for (size_t k = 0; k < list.size(); k++) {
    if (list[k].Index() == counter) {
      // Copied before MutableMessageKeys, which may switch the chain to its own copy of the list.
      // From then on only owned may be used; k is still valid because the copy has the same order.
      keys::message::Keys found = list[k];
      auto& owned = receiver_chains_[*i].MutableMessageKeys();
      owned.erase(owned.begin() + static_cast<long>(k));
      return found;
    }
  }
  return std::nullopt;
}

// Keys for an unknown chain are discarded. The size is checked after the add, so a full list of
// 2000 briefly holds 2001 before its front entry goes.
void State::SetMessageKeys(const ecc::ECPublicKeyable& their_key, keys::message::Keys keys) {
  auto i = ReceiverChainIndex(their_key);
  if (!i) return;
  Chain& chain = receiver_chains_[*i];
  chain.AddMessageKeys(std::move(keys));
  if (chain.MessageKeys().size() > kMaxMessageKeys) chain.PopFirstMessageKeys();
}

// Overwrites any earlier pending item. An absent pre_key_id is kept as absent so that Structure
// can write it as null; GetUnackPreKeyMessageItems turns it into an empty Uint32 for its callers.
void State::SetUnacknowledgedPreKeyMessage(std::optional<optional::Uint32> pre_key_id, uint32_t signed_pre_key_id,
                                           ecc::ECPublicKeyPtr base_key) {
  pending_pre_key_ = PendingPreKey{pre_key_id, signed_pre_key_id, std::move(base_key)};
}

// Having no pending item is an error here, so check HasUnacknowledgedPreKeyMessage first when that
// is a normal case.
kit::Result<UnackPreKeyMessageItems> State::GetUnackPreKeyMessageItems() const {
  if (!pending_pre_key_) return kit::NewError("no unacknowledged prekey message");
  const PendingPreKey& p = *pending_pre_key_;
  // Decoded again from the serialised form, as the stored record would be.
  ecc::ECPublicKeyPtr base = TRY(ecc::DecodePoint(p.baseKey ? p.baseKey->Serialize() : std::string(), 0));
  return UnackPreKeyMessageItems{p.preKeyID.value_or(optional::NewEmptyUint32()), p.signedPreKeyID, std::move(base)};
}

StateStructure State::Structure() const {
  StateStructure s;
  s.LocalIdentityPublic = PublicBytes(local_identity_public_.PublicKey());
  s.LocalRegistrationID = local_registration_id_;
  s.NeedsRefresh = needs_refresh_;
  if (pending_key_exchange_) {
    const PendingKeyExchange& p = *pending_key_exchange_;
    PendingKeyExchangeStructure e;
    e.Sequence = p.sequence;
    // The exchange uses the raw public form, unlike the other public keys of the state, and must
    // stay in step with the Raw32 calls in NewStateFromStructure.
    e.LocalBaseKeyPublic = RawPublic(p.localBaseKeyPair.PublicKey());
    e.LocalBaseKeyPrivate = PrivateBytes(p.localBaseKeyPair.PrivateKey());
    e.LocalRatchetKeyPublic = RawPublic(p.localRatchetKeyPair.PublicKey());
    e.LocalRatchetKeyPrivate = PrivateBytes(p.localRatchetKeyPair.PrivateKey());
    e.LocalIdentityKeyPublic = RawPublic(p.localIdentityKeyPair.PublicKey().PublicKey());
    e.LocalIdentityKeyPrivate = PrivateBytes(p.localIdentityKeyPair.PrivateKey());
    s.PendingKeyExchange = std::move(e);
  }
  if (pending_pre_key_) {
    PendingPreKeyStructure p;
    p.PreKeyID = pending_pre_key_->preKeyID;
    p.SignedPreKeyID = pending_pre_key_->signedPreKeyID;
    p.BaseKey = PublicBytes(pending_pre_key_->baseKey);
    s.PendingPreKey = std::move(p);
  }
  s.PreviousCounter = previous_counter_;
  s.ReceiverChains.reserve(receiver_chains_.size());
  for (const auto& c : receiver_chains_) s.ReceiverChains.push_back(c.Structure());
  s.RemoteIdentityPublic = PublicBytes(remote_identity_public_.PublicKey());
  s.RemoteRegistrationID = remote_registration_id_;
  s.RootKey = root_key_.Bytes();
  s.SenderBaseKey = PublicBytes(sender_base_key_);
  if (sender_chain_) s.SenderChain = sender_chain_->Structure();
  s.SessionVersion = session_version_;
  return s;
}

// A state built without a serializer yields an empty string instead of failing.
std::string State::Serialize() const { return serializer_ ? serializer_->Serialize(Structure()) : std::string(); }

// Errors are gathered instead of returned at the first one, so a single load can report several
// bad keys. Nothing is written to a State before the check of errs, so a caller gets either a full
// state or an error.
kit::Result<State> NewStateFromStructure(const StateStructure& s, std::shared_ptr<const StateSerializer> serializer) {
  errorhelper::MultiError errs = errorhelper::NewMultiError();
  auto local = Decode(s.LocalIdentityPublic);
  errs.Add(local.error());
  auto remote = Decode(s.RemoteIdentityPublic);
  errs.Add(remote.error());
  auto base = Decode(s.SenderBaseKey);
  errs.Add(base.error());

  std::optional<PendingPreKey> pending;
  if (s.PendingPreKey) {
    auto pk = Decode(s.PendingPreKey->BaseKey);
    errs.Add(pk.error());
    // The result is dereferenced only when it decoded; a failure is already recorded in errs and
    // ends the load below.
    if (pk.ok()) pending = PendingPreKey{s.PendingPreKey->PreKeyID, s.PendingPreKey->SignedPreKeyID, *pk};
  }

  std::optional<Chain> sender;
  // A sender chain is required in the stored form, so a structure written from a state without one
  // is refused here.
  if (!s.SenderChain) {
    errs.Add(kit::NewError("stored session state has no sender chain"));
  } else {
    auto c = NewChainFromStructure(*s.SenderChain);
    errs.Add(c.error());
    if (c.ok()) sender = std::move(*c);
  }
  std::vector<Chain> receivers;
  receivers.reserve(s.ReceiverChains.size());
  for (const auto& rc : s.ReceiverChains) {
    auto c = NewChainFromStructure(rc);
    errs.Add(c.error());
    // Skipping a failed chain never shortens the list of a returned state, because its error stops
    // the load. Stored order is kept, so the oldest chain stays first for eviction.
    if (c.ok()) receivers.push_back(std::move(*c));
  }
  // Past this point local, remote and base are known to hold values, which the dereferences below
  // rely on.
  if (errs.HasErrors()) return errs.ToError();

  State st(std::move(serializer));
  // This part can follow the check because it reports no errors: Raw32 always gives 32 bytes, so a
  // 20-byte field becomes those 20 bytes and 12 zeros.
  if (s.PendingKeyExchange) {
    const auto& e = *s.PendingKeyExchange;
    PendingKeyExchange p;
    p.sequence = e.Sequence;
    p.localBaseKeyPair = ecc::ECKeyPair(ecc::NewDjbECPublicKey(Raw32(e.LocalBaseKeyPublic)),
                                        ecc::NewDjbECPrivateKey(Raw32(e.LocalBaseKeyPrivate)));
    p.localRatchetKeyPair = ecc::ECKeyPair(ecc::NewDjbECPublicKey(Raw32(e.LocalRatchetKeyPublic)),
                                           ecc::NewDjbECPrivateKey(Raw32(e.LocalRatchetKeyPrivate)));
    p.localIdentityKeyPair =
        identity::KeyPair(identity::NewKey(ecc::NewDjbECPublicKey(Raw32(e.LocalIdentityKeyPublic))),
                          ecc::NewDjbECPrivateKey(Raw32(e.LocalIdentityKeyPrivate)));
    st.pending_key_exchange_ = std::move(p);
  }
  st.local_identity_public_ = identity::NewKey(*local);
  st.remote_identity_public_ = identity::NewKey(*remote);
  st.sender_base_key_ = *base;
  st.pending_pre_key_ = std::move(pending);
  st.sender_chain_ = std::move(sender);
  st.receiver_chains_ = std::move(receivers);
  // As with chain keys, only the bytes are stored and the derivation function is attached again.
  st.root_key_ = keys::root::NewKey(&kdf::DeriveSecrets, s.RootKey.value_or(""));
  st.local_registration_id_ = s.LocalRegistrationID;
  st.remote_registration_id_ = s.RemoteRegistrationID;
  st.needs_refresh_ = s.NeedsRefresh;
  st.previous_counter_ = s.PreviousCounter;
  st.session_version_ = s.SessionVersion;
  return st;
}

}  // namespace signal_protocol::state::record
