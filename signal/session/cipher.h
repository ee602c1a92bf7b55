// The double-ratchet session cipher: encrypts every one-to-one payload to a
// peer device and decrypts every one that arrives, with the session record
// of that device.
//
// The cipher loads the record and works on it in place. A decryption first
// works out, for one state after the other, everything the message would
// change, and changes a state only once its MAC and body checked out; the
// record is changed only after the peer's identity is trusted and saved,
// and what was replaced is put back when storing the record fails. So a
// failed attempt (a tried archived state, a failed session build, an
// untrusted identity, a failed store) leaves the stored and any cached
// record exactly as they were, and a message costs no copy of the record
// or its states. Encrypt puts the sender chain key back the same way. A
// received pre-key message saves the peer's identity only after it
// decrypted.
//
// No locks: callers keep two tasks from working on one address at once.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "kit/context.h"
#include "kit/result.h"
#include "signal/keys/message/message_keys.h"
#include "signal/protocol/signal_message.h"
#include "signal/session/builder.h"
#include "signal/state/record/session.h"

namespace signal_protocol::session {

struct DecryptResult {
  std::string plaintext;
  keys::message::Keys keys;
};

class Cipher {
 public:
  Cipher(std::shared_ptr<Builder> builder, protocol::SignalAddress remote_address);

  // A PreKeySignalMessage (type 3) while the session has an unacknowledged
  // pre-key message, else a SignalMessage (type 2). `plaintext` is already
  // padded by the caller.
  kit::Result<std::shared_ptr<protocol::CiphertextMessage>> Encrypt(const kit::Context& ctx,
                                                                    std::string_view plaintext);

  kit::Result<std::string> Decrypt(const kit::Context& ctx, const protocol::SignalMessage& message);
  kit::Result<DecryptResult> DecryptAndGetKey(const kit::Context& ctx, const protocol::SignalMessage& message);
  kit::Result<std::string> DecryptMessage(const kit::Context& ctx, const protocol::PreKeySignalMessage& message);
  kit::Result<DecryptResult> DecryptMessageReturnKey(const kit::Context& ctx,
                                                     const protocol::PreKeySignalMessage& message);

  // Tries the current state, then the archived ones; `record` changes only
  // when a state decrypts.
  kit::Result<DecryptResult> DecryptWithRecord(const kit::Context& ctx, state::record::Session& record,
                                               const protocol::SignalMessage& message);
  // Decrypts with `state`; it changes (chains, skipped keys) only when the
  // message decrypts.
  kit::Result<DecryptResult> DecryptWithState(const kit::Context& ctx, state::record::State& state,
                                              const protocol::SignalMessage& message);
  kit::Result<std::string> DecryptWithKey(const protocol::SignalMessage& message, const keys::message::Keys& keys);

 private:
  struct Plan;
  class Undo;
  // What decrypting `message` with one state, or with the first state of
  // the record that decrypts it, would change; nothing is changed yet.
  kit::Error PlanWithState(state::record::State& state, const protocol::SignalMessage& message, Plan& plan);
  kit::Error PlanWithRecord(state::record::Session& record, const protocol::SignalMessage& message, Plan& plan);
  // The receiver chain's key for their ratchet key: the state's own, or
  // after a ratchet step (when the state has no such chain) one kept in
  // `plan`.
  kit::Result<const keys::chain::Key*> PlanChainKey(const state::record::State& state,
                                                    const ecc::ECPublicKeyPtr& their_ratchet_key, Plan& plan);
  // The message's keys on `chain_key`, the key PlanChainKey gave.
  kit::Result<keys::message::Keys> PlanMessageKeys(const state::record::State& state, const keys::chain::Key& chain_key,
                                                   uint32_t counter, Plan& plan);
  // `message` in the pre-key message a session sends until the peer
  // answers: the first messages' path, kept out of every later message's.
  [[gnu::noinline]] kit::Result<std::shared_ptr<protocol::CiphertextMessage>> WrapInPreKeyMessage(
      const state::record::State& state, const protocol::SignalMessage& message);
  // Decrypts `message` with the stored record into `plan.result`, and
  // stores the changed record.
  kit::Error DecryptWithStore(const kit::Context& ctx, const protocol::SignalMessage& message, Plan& plan);
  // Makes the planned changes; with `undo`, first keeps what they replace.
  static void commit(state::record::Session* record, Plan& plan, Undo* undo);

  std::shared_ptr<Builder> builder_;
  std::shared_ptr<state::store::Session> session_store_;
  std::shared_ptr<state::store::PreKey> pre_key_store_;
  std::shared_ptr<state::store::IdentityKey> identity_key_store_;
  std::shared_ptr<const protocol::PreKeySignalMessageSerializer> pre_key_message_serializer_;
  std::shared_ptr<const protocol::SignalMessageSerializer> signal_message_serializer_;
  protocol::SignalAddress remote_address_;
};

std::shared_ptr<Cipher> NewCipher(std::shared_ptr<Builder> builder, protocol::SignalAddress remote_address);

}  // namespace signal_protocol::session
