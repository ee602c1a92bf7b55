// Decryption of incoming payloads, padding and the decrypted-event buffer.
#include "chatlane/receive/message.h"

#include "chatlane/binary/attrs.h"
#include "chatlane/core/errors.h"
#include "chatlane/util/padding/padding.h"
#include "kit/crypto/crypto.h"
#include "kit/encoding.h"
#include "kit/format.h"
#include "signal/errors.h"
#include "signal/groups/group_cipher.h"
#include "signal/groups/group_session_builder.h"
#include "signal/protocol/sender_key_message.h"
#include "signal/protocol/signal_message.h"
#include "signal/session/builder.h"
#include "signal/session/cipher.h"

namespace chatlane::receive {

namespace sp = signal_protocol;
using types::JID;

namespace {

// The device's Signal stores, except that storing a session does nothing:
// the session of a stateless pre-key message is used once and not kept.
class SessionlessSignalStore : public sp::state::store::SignalProtocol {
 public:
  // The wrapper shares ownership of the device, so the cipher built over it in decryptDM can't
  // outlive the stores it calls.
  explicit SessionlessSignalStore(std::shared_ptr<store::Device> d) : d_(std::move(d)) {}

  sp::identity::KeyPair GetIdentityKeyPair() override { return d_->GetIdentityKeyPair(); }
  uint32_t GetLocalRegistrationID() override { return d_->GetLocalRegistrationID(); }
  kit::Result<bool> IsTrustedIdentity(const kit::Context& ctx, const sp::protocol::SignalAddress& a,
                                      const sp::identity::Key& k) override {
    return d_->IsTrustedIdentity(ctx, a, k);
  }
  // Identity writes still reach the device. Only the session is dropped, so an identity seen in a
  // stateless message is remembered like that of an ordinary one.
  kit::Error SaveIdentity(const kit::Context& ctx, const sp::protocol::SignalAddress& a,
                          const sp::identity::Key& k) override {
    return d_->SaveIdentity(ctx, a, k);
  }
  kit::Result<bool> ContainsPreKey(const kit::Context& ctx, uint32_t id) override {
    return d_->ContainsPreKey(ctx, id);
  }
  kit::Result<std::shared_ptr<sp::state::record::PreKey>> LoadPreKey(const kit::Context& ctx, uint32_t id) override {
    return d_->LoadPreKey(ctx, id);
  }
  // A removal the cipher asks for is real too, and with the context passed on unchanged it belongs
  // to the transaction the decryption runs in.
  kit::Error RemovePreKey(const kit::Context& ctx, uint32_t id) override { return d_->RemovePreKey(ctx, id); }
  kit::Error StorePreKey(const kit::Context& ctx, uint32_t id, std::shared_ptr<sp::state::record::PreKey> r) override {
    return d_->StorePreKey(ctx, id, std::move(r));
  }
  kit::Result<bool> ContainsSession(const kit::Context& ctx, const sp::protocol::SignalAddress& a) override {
    return d_->ContainsSession(ctx, a);
  }
  kit::Error DeleteAllSessions(const kit::Context& ctx) override { return d_->DeleteAllSessions(ctx); }
  kit::Error DeleteSession(const kit::Context& ctx, const sp::protocol::SignalAddress& a) override {
    return d_->DeleteSession(ctx, a);
  }
  kit::Result<std::vector<uint32_t>> GetSubDeviceSessions(const kit::Context& ctx, const std::string& n) override {
    return d_->GetSubDeviceSessions(ctx, n);
  }
  // Reads the device's own record. A session passed to StoreSession below therefore never shows up
  // here; a session stored earlier by an ordinary message does.
  kit::Result<std::shared_ptr<sp::state::record::Session>> LoadSession(const kit::Context& ctx,
                                                                       const sp::protocol::SignalAddress& a) override {
    return d_->LoadSession(ctx, a);
  }
  // Reports success without writing, so the cipher carries on as after a normal store and the
  // session already on the device, if there is one, stays as it was.
  kit::Error StoreSession(const kit::Context&, const sp::protocol::SignalAddress&,
                          std::shared_ptr<sp::state::record::Session>) override {
    return {};
  }
  kit::Result<bool> ContainsSignedPreKey(const kit::Context& ctx, uint32_t id) override {
    return d_->ContainsSignedPreKey(ctx, id);
  }
  kit::Result<std::shared_ptr<sp::state::record::SignedPreKey>> LoadSignedPreKey(const kit::Context& ctx,
                                                                                 uint32_t id) override {
    return d_->LoadSignedPreKey(ctx, id);
  }
  kit::Result<std::vector<std::shared_ptr<sp::state::record::SignedPreKey>>> LoadSignedPreKeys(
      const kit::Context& ctx) override {
    return d_->LoadSignedPreKeys(ctx);
  }
  kit::Error RemoveSignedPreKey(const kit::Context& ctx, uint32_t id) override {
    return d_->RemoveSignedPreKey(ctx, id);
  }
  kit::Error StoreSignedPreKey(const kit::Context& ctx, uint32_t id,
                               std::shared_ptr<sp::state::record::SignedPreKey> r) override {
    return d_->StoreSignedPreKey(ctx, id, std::move(r));
  }
  kit::Result<std::shared_ptr<sp::groups::state::record::SenderKey>> LoadSenderKey(
      const kit::Context& ctx, const sp::protocol::SenderKeyName& n) override {
    return d_->LoadSenderKey(ctx, n);
  }
  kit::Error StoreSenderKey(const kit::Context& ctx, const sp::protocol::SenderKeyName& n,
                            std::shared_ptr<sp::groups::state::record::SenderKey> r) override {
    return d_->StoreSenderKey(ctx, n, std::move(r));
  }

 private:
  std::shared_ptr<store::Device> d_;
};

// Null when the node's content is not bytes; both decrypt methods turn that into an error. They
// then work on a view of these bytes, so `enc` must stay alive until they return.
const binary::Bytes* EncContent(const binary::Node& enc) { return enc.Content.ByteContent(); }

// The version matters here only for unpadding, after decryption. It is not part of the buffer key,
// so the same ciphertext finds the same entry whatever its "v" says.
int EncVersion(const binary::Node& enc) {
  auto ag = enc.AttrGetter();
  return static_cast<int>(ag.OptionalInt("v"));
}

}  // namespace

// For the labels "prekey" and "X" the hash covers the payload, 00, "prekey", 00, "X", 00 00. Label
// order counts, and the zero bytes keep {"ab", "c"} apart from {"a", "bc"}. Changing this layout
// would orphan the entries already stored: a redelivered message would no longer be found and
// would be decrypted a second time.
std::string BufferKey(std::string_view payload, std::initializer_list<std::string_view> labels) {
  std::string tail;
  for (std::string_view l : labels) {
    tail.push_back('\0');
    tail.append(l);
  }
  tail.append(2, '\0');
  auto d = kit::crypto::Sha256({payload, tail});
  // The key is the 32 raw digest bytes, not text, which is why bufferedDecrypt makes a hex form of
  // it for its logs.
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The other identity only serves to find buffer entries, so with the buffer off the store is not
// asked. A failed lookup counts as no known identity: the caller then goes without alternative
// labels instead of failing the message.
std::string Receiver::AltSenderText(const kit::Context& ctx, const JID& sender) {
  if (!settings_.EnableDecryptedEventBuffer) return {};
  auto alt = services_.Store()->GetAltJID(ctx, sender.ToNonAD());
  if (!alt.ok() || alt->IsEmpty()) return {};
  JID other = *alt;
  other.Device = sender.Device;
  return other.String();
}

// With the buffer on there are three outcomes: no entry, so decrypt and store; an entry with
// plaintext, so return it without touching the session; an entry already cleared, so
// ErrEventAlreadyProcessed. The plaintext is still padded in both successful cases, and callers
// unpad it.
kit::Result<Decrypted> Receiver::bufferedDecrypt(const kit::Context& ctx, std::string_view payload, kit::Time server_ts,
                                                 const DecryptFunc& decrypt,
                                                 std::initializer_list<std::string_view> labels,
                                                 std::initializer_list<std::string_view> alt_labels) {
  auto buffer = services_.Store()->EventBuffer();
  // Without the buffer the decryption still runs in one transaction, so its
  // several writes (session, identity, used pre-key) land together or not
  // at all.
  if (!settings_.EnableDecryptedEventBuffer) {
    std::string plaintext;
    // The plaintext leaves the lambda through a local that is used only once the transaction has
    // succeeded, so a failed commit discards it.
    kit::Error err = buffer->DoDecryptionTxn(ctx, [&](const kit::Context& tx) -> kit::Error {
      auto r = decrypt(tx);
      if (!r.ok()) return r.error();
      plaintext = std::move(*r);
      return {};
    });
    if (err) return err;
    return Decrypted{std::move(plaintext), std::string(32, '\0')};
  }
  std::string key = BufferKey(payload, labels);
  std::string hash = kit::HexEncode(key);
  // A failed lookup ends the attempt. Decrypting anyway could repeat a step the session has
  // already taken, and a Signal message key is meant to be used once.
  auto stored = buffer->GetBufferedEvent(ctx, key);
  if (!stored.ok()) return kit::Errorf("failed to get buffered event: %w", stored.error());
  // The second lookup runs only when the first found nothing. If it finds an entry, `key` changes
  // to that entry's key, so the caller later clears the row that really exists. If both miss, the
  // new entry is stored under the primary labels.
  if (!stored->has_value() && alt_labels.size() > 0) {
    std::string alt_key = BufferKey(payload, alt_labels);
    auto alt = buffer->GetBufferedEvent(ctx, alt_key);
    if (!alt.ok()) return kit::Errorf("failed to get buffered event: %w", alt.error());
    if (alt->has_value()) {
      key = std::move(alt_key);
      hash = kit::HexEncode(key);
      stored = std::move(alt);
    }
  }
  if (!stored->has_value()) {
    std::string plaintext;
    kit::Error err = buffer->DoDecryptionTxn(ctx, [&](const kit::Context& tx) -> kit::Error {
      auto r = decrypt(tx);
      if (!r.ok()) return r.error();
      // Storing the plaintext belongs to the same transaction as the session step. If it fails,
      // the error rolls the step back and a redelivery can be decrypted again; otherwise the
      // session would have moved on with no plaintext kept.
      if (kit::Error put = buffer->PutBufferedEvent(tx, key, *r, server_ts)) {
        return kit::Errorf("failed to save decrypted event to buffer: %w", put);
      }
      // Moved only after PutBufferedEvent has read it.
      plaintext = std::move(*r);
      return {};
    });
    if (err) return err;
    services_.Log().Debugf("Successfully decrypted and saved event ciphertext_hash=%s", hash);
    return Decrypted{std::move(plaintext), std::move(key)};
  }
  const store::BufferedEvent& ev = **stored;
  // A cleared entry keeps no plaintext (the store reads it as empty).
  if (!ev.Plaintext.empty()) {
    services_.Log().Debugf("Returning previously decrypted plaintext ciphertext_hash=%s insertion_time=%s", hash,
                           ev.InsertTime.String());
    return Decrypted{ev.Plaintext, std::move(key)};
  }
  services_.Log().Debugf("Returning event already processed error ciphertext_hash=%s insertion_time=%s", hash,
                         ev.InsertTime.String());
  // The error is wrapped with %w here and again in the callers, so kit::Is still recognizes
  // ErrEventAlreadyProcessed under the added text.
  return kit::Errorf("%w at %s", ErrEventAlreadyProcessed, ev.InsertTime.String());
}

// Parses the payload, decrypts it through bufferedDecrypt under the sender's labels, then unpads
// it. The two message kinds differ in parser, cipher call and first label, and only the pre-key
// kind may clear an untrusted identity and retry.
kit::Result<Decrypted> Receiver::decryptDM(const kit::Context& ctx, const binary::Node& enc, const JID& from,
                                           bool is_pre_key, kit::Time server_ts, bool* identity_cleared) {
  const binary::Bytes* content = EncContent(enc);
  if (content == nullptr) return kit::NewError("message content is not a byte slice");
  const std::string_view payload = content->data;
  auto device = services_.Store();
  const auto& serializer = store::SignalSerializer();
  const auto addr = sp::protocol::NewSignalAddress(from.SignalAddressUser(), from.Device);
  std::shared_ptr<sp::state::store::SignalProtocol> signal_store = device;
  // Only a pre-key message whose "state" is exactly "false" is stateless; a missing attribute or
  // another value keeps the session as usual.
  if (is_pre_key && enc.AttrGetter().OptionalString("state") == "false") {
    services_.Log().Debugf("Not storing session from stateless prekey message from %s", from);
    signal_store = std::make_shared<SessionlessSignalStore>(device);
  }
  auto cipher = sp::session::NewCipher(sp::session::NewBuilderFromSignal(signal_store, addr, serializer), addr);
  // The labels are string views, so both texts are named locals that live until bufferedDecrypt
  // has returned.
  const std::string from_text = from.String();
  const std::string alt_text = AltSenderText(ctx, from);

  // A placeholder that both branches replace before it is read.
  kit::Result<Decrypted> out = kit::NewError("unreachable");
  if (is_pre_key) {
    // Parsing comes before the buffer and the transaction, so a malformed payload changes no
    // record and leaves no buffer entry.
    auto msg = sp::protocol::NewPreKeySignalMessageFromBytes(payload, serializer->PreKeySignalMessage,
                                                             serializer->SignalMessage);
    if (!msg.ok()) return kit::Errorf("failed to parse prekey message: %w", msg.error());
    // Set inside the lambda but read only after success. It stays false when the buffer answers,
    // as the lambda doesn't run then, and a clearing that was rolled back is never announced.
    bool cleared = false;
    out = bufferedDecrypt(
        ctx, payload, server_ts,
        [&](const kit::Context& tx) -> kit::Result<std::string> {
          auto r = cipher->DecryptMessageReturnKey(tx, *msg);
          // Only an untrusted identity leads to a retry, only with AutoTrustIdentity on, and only
          // once: whatever error the second attempt gives is returned.
          if (!r.ok() && kit::Is(r.error(), sp::ErrUntrustedIdentity) && settings_.AutoTrustIdentity) {
            services_.Log().Warnf(
                "Got %v error while trying to decrypt prekey message from %s, clearing stored identity and retrying",
                r.error(), from);
            // Cleared inside the transaction: when the retry fails too, the
            // old identity and session stay.
            if (kit::Error err = sessions_.DeleteIdentityAndSession(tx, from)) {
              return kit::Errorf("failed to clear untrusted identity: %w", err);
            }
            cleared = true;
            r = cipher->DecryptMessageReturnKey(tx, *msg);
          }
          if (!r.ok()) return r.error();
          return std::move(r->plaintext);
        },
        {"prekey", from_text},
        alt_text.empty() ? std::initializer_list<std::string_view>{}
                         : std::initializer_list<std::string_view>{"prekey", alt_text});
    if (!out.ok()) return kit::Errorf("failed to decrypt prekey message: %w", out.error());
    if (cleared) {
      if (identity_cleared != nullptr) {
        *identity_cleared = true;
      } else {
        sessions_.EmitImplicitIdentityChange(from);
      }
    }
  } else {
    // There is no identity retry on this path: any error of the cipher goes back to the caller.
    // The "normal" label also keeps its entries apart from those of pre-key messages with the same
    // bytes and sender.
    auto msg = sp::protocol::NewSignalMessageFromBytes(payload, serializer->SignalMessage);
    if (!msg.ok()) return kit::Errorf("failed to parse normal message: %w", msg.error());
    out = bufferedDecrypt(
        ctx, payload, server_ts,
        [&](const kit::Context& tx) -> kit::Result<std::string> {
          auto r = cipher->DecryptAndGetKey(tx, *msg);
          if (!r.ok()) return r.error();
          return std::move(r->plaintext);
        },
        {"normal", from_text},
        alt_text.empty() ? std::initializer_list<std::string_view>{}
                         : std::initializer_list<std::string_view>{"normal", alt_text});
    if (!out.ok()) return kit::Errorf("failed to decrypt normal message: %w", out.error());
  }
  // Unpadding runs after the decryption step has succeeded, so a padding error doesn't undo it.
  // With the buffer on, another delivery gets the same padded plaintext from the entry while it is
  // kept.
  auto unpadded = padding::unpadMessage(std::move(out->Plaintext), EncVersion(enc));
  if (!unpadded.ok()) return kit::Errorf("failed to unpad message: %w", unpadded.error());
  return Decrypted{std::move(*unpadded), std::move(out->BufferKey)};
}

// The sender key is found by chat and sender address together, so one device has a separate key in
// each group. Unlike decryptDM, this path has no stateless mode and clears no identity.
kit::Result<Decrypted> Receiver::decryptGroupMsg(const kit::Context& ctx, const binary::Node& enc, const JID& from,
                                                 const JID& chat, kit::Time server_ts) {
  const binary::Bytes* content = EncContent(enc);
  if (content == nullptr) return kit::NewError("message content is not a byte slice");
  const std::string_view payload = content->data;
  auto device = services_.Store();
  const auto& serializer = store::SignalSerializer();
  const auto addr = sp::protocol::NewSignalAddress(from.SignalAddressUser(), from.Device);
  // The same text names the sender-key record and serves as a buffer label, so it has to match the
  // text the key was stored under.
  const std::string chat_text = chat.String();
  auto name = sp::protocol::NewSenderKeyName(chat_text, addr);
  auto cipher = sp::groups::NewGroupCipher(sp::groups::NewGroupSessionBuilder(device, serializer), name, device);
  auto msg = sp::protocol::NewSenderKeyMessageFromBytes(payload, serializer->SenderKeyMessage);
  if (!msg.ok()) return kit::Errorf("failed to parse group message: %w", msg.error());
  // Chat and sender are both labels, so equal bytes from another group or device get their own
  // entry. No alternative labels are given: only this exact sender text finds an earlier
  // decryption.
  auto out = bufferedDecrypt(ctx, payload, server_ts, [&](const kit::Context& tx) { return cipher->Decrypt(tx, *msg); },
                             {"senderkey", chat_text, from.String()});
  if (!out.ok()) return kit::Errorf("failed to decrypt group message: %w", out.error());
  auto unpadded = padding::unpadMessage(std::move(out->Plaintext), EncVersion(enc));
  if (!unpadded.ok()) return unpadded.error();
  return Decrypted{std::move(*unpadded), std::move(out->BufferKey)};
}

}  // namespace chatlane::receive
