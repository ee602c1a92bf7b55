/*
 * Runs the client side of a Noise handshake over a frame socket and verifies the server's
 * certificate chain before the client's long-term key or payload is sent. doHandshake sends an
 * ephemeral key, waits for one reply frame, decrypts the server's static key and certificate from
 * it and passes both to verifyServerCert. That function follows the signatures from the root key
 * to the intermediate and the leaf, ties the leaf to the static key, and has checkCertValidity
 * test both certificates against the same time. The handshake state in doHandshake changes with
 * its mixing, encrypting and decrypting steps, so their order must mirror the server's.
 */
#include "chatlane/connection/handshake.h"

#include <openssl/crypto.h>

#include <limits>

#include "chatlane/proto/protoutil.h"
#include "chatlane/socket/noisehandshake.h"
#include "kit/format.h"
#include "signal/ecc/keys.h"
#include "signal/ecc/signature.h"

namespace chatlane::connection {

namespace {

using CertDetails = WACert::CertChain_NoiseCertificate_Details;

// Borrows the key's bytes without copying, so the view must not outlive the key.
std::string_view View(const keys::Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// The latest second a validity bound is printed as a date: 9999-12-31
// 23:59:59 UTC. Later bounds (which only a broken certificate carries) print
// as their number of seconds.
constexpr uint64_t kLastPrintableSecond = 253402300799;

std::string BoundText(uint64_t unix_seconds) {
  if (unix_seconds > kLastPrintableSecond) return kit::Sprintf("%d seconds after the Unix epoch", unix_seconds);
  // The cast cannot overflow, since larger values returned above.
  return kit::Time::Unix(static_cast<int64_t>(unix_seconds)).Local().RFC3339();
}

// The length is tested before the bytes are turned into a key. A root key of the wrong size
// therefore shows up as a failed signature, not as an error of its own.
bool VerifyWith(std::string_view key, std::string_view message, std::string_view signature) {
  if (key.size() != 32) return false;
  signal_protocol::ecc::DjbECPublicKey pub(signal_protocol::ecc::KeyFromBytes(key));
  return signal_protocol::ecc::VerifySignature(pub, message, signature);
}

}  // namespace

// Both bounds are inclusive: with bounds 100 and 200, second 100 passes and so does exactly 200,
// but 200 plus one nanosecond is expired. A bound left unset in the message reads as 0, so a
// missing end makes the certificate expired at any time after the epoch.
kit::Error checkCertValidity(const CertDetails& details, kit::Time now) {
  const uint64_t not_before = details.notbefore();
  const uint64_t not_after = details.notafter();
  const int64_t sec = now.Unix();
  // Compared in whole seconds, without converting the (unsigned, possibly
  // huge) bounds to a time: now is before a bound B exactly when its second
  // is, and after B when its second is, or it is B with a fraction.
  const bool before = sec < 0 || static_cast<uint64_t>(sec) < not_before;
  if (before) {
    return kit::Errorf("certificate not valid yet (current time %s is before %s)", now.Local().RFC3339Nano(),
                       BoundText(not_before));
  }
  // Negative seconds have already returned as not yet valid, so this cast keeps the value.
  const auto usec = static_cast<uint64_t>(sec);
  if (usec > not_after || (usec == not_after && now.Nanosecond() > 0)) {
    return kit::Errorf("certificate expired (current time %s is after %s)", now.Local().RFC3339Nano(),
                       BoundText(not_after));
  }
  return {};
}

kit::Error verifyServerCert(std::string_view cert_decrypted, std::string_view static_decrypted,
                            std::string_view root_key, kit::Time now) {
  WACert::CertChain chain;
  if (kit::Error err = proto::Unmarshal(cert_decrypted, &chain)) {
    return kit::Errorf("failed to unmarshal noise certificate: %w", err);
  }
  const auto& inter = chain.intermediate();
  const auto& leaf = chain.leaf();
  // Protobuf getters return empty defaults for absent parts, so presence has to be asked for
  // explicitly.
  if (!inter.has_details() || !inter.has_signature() || !leaf.has_details() || !leaf.has_signature()) {
    return kit::NewError("missing parts of noise certificate");
  }
  // VerifyWith checks only the key's length, so both signature lengths are settled before it is
  // called.
  if (inter.signature().size() != 64) {
    return kit::Errorf("unexpected length of intermediate cert signature %d (expected 64)", inter.signature().size());
  }
  if (leaf.signature().size() != 64) {
    return kit::Errorf("unexpected length of leaf cert signature %d (expected 64)", leaf.signature().size());
  }
  // The signature covers the serialized details as received. They are verified in that form first,
  // and parsed only once the signature holds.
  if (!VerifyWith(root_key, inter.details(), inter.signature())) {
    return kit::NewError("failed to verify intermediate cert signature");
  }
  CertDetails inter_details;
  if (kit::Error err = proto::Unmarshal(inter.details(), &inter_details)) {
    return kit::Errorf("failed to unmarshal noise certificate details: %w", err);
  }
  if (inter_details.issuerserial() != kExpectedIntermediateIssuerSerial) {
    return kit::Errorf("unexpected intermediate issuer serial %d (expected %d)", inter_details.issuerserial(),
                       kExpectedIntermediateIssuerSerial);
  }
  // VerifyWith would refuse such a key too, but the error would then blame the leaf's signature.
  if (inter_details.key().size() != 32) {
    return kit::Errorf("unexpected length of intermediate cert key %d (expected 32)", inter_details.key().size());
  }
  if (!VerifyWith(inter_details.key(), leaf.details(), leaf.signature())) {
    return kit::NewError("failed to verify leaf cert signature");
  }
  if (kit::Error err = checkCertValidity(inter_details, now)) return kit::Errorf("intermediate cert %w", err);
  CertDetails leaf_details;
  if (kit::Error err = proto::Unmarshal(leaf.details(), &leaf_details)) {
    return kit::Errorf("failed to unmarshal noise certificate details: %w", err);
  }
  // The leaf must name this very intermediate as its issuer, in addition to carrying its
  // signature.
  if (leaf_details.issuerserial() != inter_details.serial()) {
    return kit::Errorf("unexpected leaf issuer serial %d (expected %d)", leaf_details.issuerserial(),
                       inter_details.serial());
  }
  const std::string& leaf_key = leaf_details.key();
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // buffers. This match binds the chain to the current handshake: without it, a valid chain issued
  // for a different static key would pass.
  if (leaf_key.size() != static_decrypted.size() ||
      CRYPTO_memcmp(leaf_key.data(), static_decrypted.data(), leaf_key.size()) != 0) {
    return kit::NewError("cert key doesn't match decrypted static");
  }
  if (kit::Error err = checkCertValidity(leaf_details, now)) return kit::Errorf("leaf cert %w", err);
  return {};
}

// Blocks the caller until the server's reply arrives or the wait ends. The two handlers are handed
// over only in the last step, and error returns before that do not close the frame socket.
kit::Result<std::shared_ptr<socket::NoiseSocket>> doHandshake(
    const kit::Context& ctx, const std::shared_ptr<socket::FrameSocket>& fs, const keys::KeyPair& ephemeral,
    const keys::KeyPair& noise_key, const ClientPayloadSource& payload, socket::FrameHandler on_frame,
    socket::DisconnectHandler on_disconnect, const HandshakeSettings& settings) {
  // One clock drives both the reply timeout and the certificate dates.
  const std::shared_ptr<kit::Clock> clock = settings.Clock ? settings.Clock : ctx.clock();
  socket::NoiseHandshake nh;
  nh.Start(socket::NoisePatternName, fs->Header());
  // The ephemeral key travels in the clear, so it is mixed into the handshake hash. If the server
  // saw different bytes, later decryption fails.
  nh.Authenticate(View(ephemeral.Pub));

  WAWebProtobufsWa6::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(std::string(View(ephemeral.Pub)));
  auto hello_data = proto::Marshal(hello);
  if (!hello_data.ok()) return kit::Errorf("failed to marshal handshake message: %w", hello_data.error());
  if (kit::Error err = fs->SendFrame(*hello_data)) return kit::Errorf("failed to send handshake message: %w", err);

  // The server hello: the first of the frame, the socket's end, the wait's
  // end on the injected clock, the caller giving up.
  kit::Result<std::string> frame = kit::ErrCanceled;
  {
    // The wait derives from the socket's context, so a closing socket ends it. The caller's
    // context is not a parent and has to be linked in through OnDone.
    auto [waitCtx, cancelWait] = kit::WithCancel(kit::WithClock(fs->Context(), clock));
    auto [timed, cancelTimer] = kit::WithTimeout(waitCtx, settings.HelloTimeout);
    kit::Subscription caller_gone = ctx.OnDone(cancelWait);
    frame = fs->Frames().Recv(timed);
    cancelTimer();
    cancelWait();
  }
  if (!frame.ok()) {
    // The causes are told apart by asking each context, socket first, because a closed socket and
    // a caller giving up can both surface as a cancelled wait. If both happened, the closed socket
    // is reported.
    if (fs->Context().IsDone()) {
      return kit::Errorf("%w while waiting for handshake response", socket::errFrameSocketClosed);
    }
    if (kit::Error err = ctx.Err()) return err;
    if (kit::Is(frame.error(), kit::ErrDeadlineExceeded)) return ErrHandshakeTimedOut;
    return kit::Errorf("%w while waiting for handshake response", socket::errFrameSocketClosed);
  }

  WAWebProtobufsWa6::HandshakeMessage resp;
  if (kit::Error err = proto::Unmarshal(*frame, &resp)) {
    return kit::Errorf("failed to unmarshal handshake response: %w", err);
  }
  const auto& sh = resp.serverhello();
  // Only the ephemeral key is plaintext here, so only its length can be judged now. The static
  // key's length is checked after decryption.
  if (sh.ephemeral().size() != 32 || !sh.has_static_() || !sh.has_payload()) {
    return kit::NewError("missing parts of handshake response");
  }
  const std::string& server_ephemeral = sh.ephemeral();
  nh.Authenticate(server_ephemeral);
  // This first shared secret yields the key that decrypts the server's static key.
  if (kit::Error err = nh.MixSharedSecretIntoKey(View(ephemeral.Priv), server_ephemeral)) {
    return kit::Errorf("failed to mix server ephemeral key in: %w", err);
  }
  auto server_static = nh.Decrypt(sh.static_());
  if (!server_static.ok()) return kit::Errorf("failed to decrypt server static ciphertext: %w", server_static.error());
  if (server_static->size() != 32) {
    return kit::Errorf("unexpected length of server static plaintext %d (expected 32)", server_static->size());
  }
  // Mixing in the static key changes the cipher key again, so the certificate decrypts only if the
  // server holds the matching private key.
  if (kit::Error err = nh.MixSharedSecretIntoKey(View(ephemeral.Priv), *server_static)) {
    return kit::Errorf("failed to mix server static key in: %w", err);
  }
  auto cert = nh.Decrypt(sh.payload());
  if (!cert.ok()) return kit::Errorf("failed to decrypt noise certificate ciphertext: %w", cert.error());
  if (kit::Error err = verifyServerCert(*cert, *server_static, settings.RootKey, clock->Now())) {
    return kit::Errorf("failed to verify server cert: %w", err);
  }

  // Must come before the next mix: the server needs this public key to compute that shared secret,
  // so it has to be readable under the current key.
  std::string encrypted_pubkey = TRY(nh.Encrypt(View(noise_key.Pub)));
  if (kit::Error err = nh.MixSharedSecretIntoKey(View(noise_key.Priv), server_ephemeral)) {
    return kit::Errorf("failed to mix noise private key in: %w", err);
  }
  // The payload is requested only after the server's certificate has passed. A missing source and
  // a source that returns nothing end in the same error.
  std::optional<WAWebProtobufsWa6::ClientPayload> client_payload;
  if (payload) client_payload = payload();
  if (!client_payload) return kit::NewError("got nil client payload");
  auto payload_data = proto::Marshal(*client_payload);
  if (!payload_data.ok()) return kit::Errorf("failed to marshal client finish payload: %w", payload_data.error());
  std::string encrypted_payload = TRY(nh.Encrypt(*payload_data));

  WAWebProtobufsWa6::HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(std::move(encrypted_pubkey));
  finish.mutable_clientfinish()->set_payload(std::move(encrypted_payload));
  auto finish_data = proto::Marshal(finish);
  if (!finish_data.ok()) return kit::Errorf("failed to marshal handshake finish message: %w", finish_data.error());
  if (kit::Error err = fs->SendFrame(*finish_data)) {
    return kit::Errorf("failed to send handshake finish message: %w", err);
  }

  auto ns = nh.Finish(fs, std::move(on_frame), std::move(on_disconnect));
  if (!ns.ok()) return kit::Errorf("failed to create noise socket: %w", ns.error());
  // A connection that ended before the noise socket took over its
  // disconnect callback would never report its end: such a socket is
  // refused here, so the caller never installs a dead connection and waits
  // for a disconnect that cannot come. (The frame socket cancels its
  // context before it looks for the callback, under the lock that installs
  // it, so a close after this check always reaches the callback.)
  if (fs->Context().IsDone()) {
    (*ns)->Stop(false, false);
    return kit::Errorf("failed to create noise socket: %w", socket::errFrameSocketClosed);
  }
  return ns;
}

}  // namespace chatlane::connection
