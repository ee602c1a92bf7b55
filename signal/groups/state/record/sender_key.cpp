/*
 * Holds a sender's group key states in memory and converts them to and from plain structures,
 * which the injected serializers turn into bytes. Loading goes from bytes to a structure to
 * states, and Serialize takes the same path back. The order of both lists carries their age: new
 * states enter at the front and leave at the back, while new message keys enter at the back and
 * leave at the front. Lookups hand out the shared state itself, so a change made through the
 * pointer shows in each record holding it.
 */
#include "signal/groups/state/record/sender_key.h"

#include "kit/format.h"
#include "signal/errors.h"
#include "signal/util/bytehelper/bytehelper.h"

namespace signal_protocol::groups::state::record {

void SenderKeyState::AddSenderMessageKey(ratchet::SenderMessageKey key) {
  auto& keys = keys_.mut();
  keys.push_back(std::move(key));
  // Age here means order of adding, not iteration number: with 2000 keys held, the new one makes
  // 2001 and index 0 goes.
  if (keys.size() > kMaxMessageKeys) keys.erase(keys.begin());
}

bool SenderKeyState::HasSenderMessageKey(uint32_t iteration) const {
  for (const auto& k : Keys()) {
    if (k.Iteration() == iteration) return true;
  }
  return false;
}

// Finds and removes in one call, so a key taken once is not found again; an iteration that is not
// held gives nullopt and leaves the list untouched.
std::optional<ratchet::SenderMessageKey> SenderKeyState::RemoveSenderMessageKey(uint32_t iteration) {
  const auto& list = Keys();
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i].Iteration() == iteration) {
      // Copied out before mut(), which may give this state a list of its own; index i names the
      // same key there, and list is not read again.
      ratchet::SenderMessageKey k = list[i];
      auto& owned = keys_.mut();
      owned.erase(owned.begin() + static_cast<long>(i));
      return k;
    }
  }
  return std::nullopt;
}

SenderKeyStateStructure SenderKeyState::Structure() const {
  SenderKeyStateStructure s;
  s.Keys.reserve(Keys().size());
  for (const auto& k : Keys())
    s.Keys.push_back(SenderMessageKeyStructure{k.Iteration(), k.Iv(), k.CipherKey(), k.Seed()});
  s.KeyID = key_id_;
  s.SenderChainKey = SenderChainKeyStructure{sender_chain_key_.Iteration(), sender_chain_key_.Seed()};
  // A state made from a public key alone has no private half; the field then stays unset, and
  // loading turns that back into a null private key.
  if (signing_key_pair_.PrivateKey()) {
    s.SigningKeyPrivate = bytehelper::ArrayToString(signing_key_pair_.PrivateKey()->Serialize());
  }
  if (signing_key_pair_.PublicKey()) s.SigningKeyPublic = signing_key_pair_.PublicKey()->Serialize();
  return s;
}

SenderKeyState NewSenderKeyState(uint32_t key_id, uint32_t iteration, std::string chain_key, ecc::ECKeyPair signing_key,
                                 std::shared_ptr<const SenderKeyStateSerializer> serializer) {
  return SenderKeyState(key_id, ratchet::NewSenderChainKey(iteration, std::move(chain_key)), std::move(signing_key),
                        std::move(serializer));
}

SenderKeyState NewSenderKeyStateFromPublicKey(uint32_t key_id, uint32_t iteration, std::string chain_key,
                                              ecc::ECPublicKeyPtr signing_key,
                                              std::shared_ptr<const SenderKeyStateSerializer> serializer) {
  return NewSenderKeyState(key_id, iteration, std::move(chain_key), ecc::ECKeyPair(std::move(signing_key), nullptr),
                           std::move(serializer));
}

kit::Result<SenderKeyState> NewSenderKeyStateFromStructure(const SenderKeyStateStructure& s,
                                                           std::shared_ptr<const SenderKeyStateSerializer> serializer) {
  // A public key that does not decode ends the load here, before a state is built.
  ecc::ECPublicKeyPtr pub = TRY(ecc::DecodePoint(s.SigningKeyPublic.value_or(""), 0));
  if (!s.SenderChainKey) return kit::NewError("stored sender key state has no sender chain key");
  ecc::ECPrivateKeyPtr priv;
  if (s.SigningKeyPrivate) priv = ecc::NewDjbECPrivateKey(bytehelper::SliceToArray(*s.SigningKeyPrivate));
  SenderKeyState st(s.KeyID,
                    ratchet::NewSenderChainKey(s.SenderChainKey->Iteration, s.SenderChainKey->ChainKey.value_or("")),
                    ecc::ECKeyPair(std::move(pub), std::move(priv)), std::move(serializer));
  // Appending in stored order keeps the oldest key first, which the eviction in
  // AddSenderMessageKey relies on.
  for (const auto& k : s.Keys) {
    st.keys_.mut().emplace_back(k.Iteration, k.IV.value_or(""), k.CipherKey.value_or(""), k.Seed.value_or(""));
  }
  return st;
}

kit::Result<std::shared_ptr<SenderKeyState>> SenderKey::GetSenderKeyState() const {
  if (states_.empty()) return ErrNoSenderKeyStatesInRecord;
  return states_.front();
}

// Scans from the front, so if two states share an id, say at positions 0 and 3, the result is 0,
// the newer one.
std::optional<size_t> SenderKey::IndexOfKeyID(uint32_t key_id) const {
  for (size_t i = 0; i < states_.size(); i++) {
    if (states_[i]->KeyID() == key_id) return i;
  }
  return std::nullopt;
}

kit::Result<std::shared_ptr<SenderKeyState>> SenderKey::GetSenderKeyStateByID(uint32_t key_id) const {
  auto i = IndexOfKeyID(key_id);
  if (!i) return kit::Errorf("%w %d", ErrNoSenderKeyStateForID, key_id);
  return states_[*i];
}

void SenderKey::AddSenderKeyState(uint32_t key_id, uint32_t iteration, std::string chain_key,
                                  ecc::ECPublicKeyPtr signing_key) {
  states_.insert(states_.begin(),
                 std::make_shared<SenderKeyState>(NewSenderKeyStateFromPublicKey(
                     key_id, iteration, std::move(chain_key), std::move(signing_key), state_serializer_)));
  // One insertion adds one state, so a single pop restores the limit: 5 held, 6 after the insert,
  // the last one dropped.
  if (states_.size() > kMaxStates) states_.pop_back();
}

void SenderKey::SetSenderKeyState(uint32_t key_id, uint32_t iteration, std::string chain_key,
                                  ecc::ECKeyPair signing_key) {
  // Drops only this record's pointers; a state shared with another record lives on there.
  states_.clear();
  states_.push_back(std::make_shared<SenderKeyState>(
      NewSenderKeyState(key_id, iteration, std::move(chain_key), std::move(signing_key), state_serializer_)));
}

void SenderKey::ReplaceState(size_t index, std::shared_ptr<SenderKeyState> state) {
  // Swaps the pointer rather than the state's contents, so records sharing the old state keep it.
  // An index past the end is ignored; take it from IndexOfKeyID on this record, since adding a
  // state shifts positions.
  if (index < states_.size()) states_[index] = std::move(state);
}

SenderKeyStructure SenderKey::Structure() const {
  SenderKeyStructure s;
  s.SenderKeyStates.reserve(states_.size());
  for (const auto& st : states_) s.SenderKeyStates.push_back(st->Structure());
  return s;
}

std::string SenderKey::Serialize() const { return serializer_ ? serializer_->Serialize(Structure()) : std::string(); }

std::shared_ptr<SenderKey> NewSenderKey(std::shared_ptr<const SenderKeySerializer> serializer,
                                        std::shared_ptr<const SenderKeyStateSerializer> state_serializer) {
  return std::make_shared<SenderKey>(std::move(serializer), std::move(state_serializer));
}

kit::Result<std::shared_ptr<SenderKey>> NewSenderKeyFromBytes(
    std::string_view bytes, std::shared_ptr<const SenderKeySerializer> serializer,
    std::shared_ptr<const SenderKeyStateSerializer> state_serializer) {
  if (!serializer) return kit::NewError("no sender key serializer");
  SenderKeyStructure s = TRY(serializer->Deserialize(bytes));
  auto record = std::make_shared<SenderKey>(serializer, state_serializer);
  for (const auto& ss : s.SenderKeyStates) {
    // One state that fails to convert fails the whole load; no partial record is returned.
    SenderKeyState st = TRY(NewSenderKeyStateFromStructure(ss, state_serializer));
    // Appended directly to keep the stored newest-first order; AddSenderKeyState would reverse it
    // and accepts no private signing key.
    record->states_.push_back(std::make_shared<SenderKeyState>(std::move(st)));
  }
  return record;
}

}  // namespace signal_protocol::groups::state::record
