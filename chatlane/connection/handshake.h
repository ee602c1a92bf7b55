// The Noise XX handshake that opens every connection to the chat service,
// and the check of the server's certificate chain.
//
// `doHandshake` runs the initiator's side over a freshly connected frame
// socket, inside the service's `HandshakeMessage` envelope: client hello
// (ephemeral key), server hello (ephemeral key, encrypted static key,
// encrypted certificate chain), client finish (encrypted noise key,
// encrypted login or registration payload). It checks that the server's
// static key is certified by the two-level chain rooted in the root key of
// its settings, sends the payload and returns the encrypted socket. It does
// not wait for the server's answer to the payload: the login outcome comes
// later as a stanza through the socket's frame handler.
//
// Nothing here logs: every failure is a returned error, and no error text
// carries key material (keys, shared secrets, plaintexts of the handshake).
// The caller (the client's connect step) wraps a failure as "noise
// handshake failed: %w" and closes the frame socket.
//
// Library target: chatlane_handshake.
//
// Thread-safety: a handshake runs on one task (the connecting task, under
// the client's socket lock); the functions keep no state between calls and
// may run concurrently for different sockets.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chatlane/core/errors.h"
#include "chatlane/proto/waCert/WACert.pb.h"
#include "chatlane/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "chatlane/socket/framesocket.h"
#include "chatlane/socket/noisesocket.h"
#include "chatlane/util/keys/keys.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/error.h"
#include "kit/result.h"
#include "kit/time.h"

namespace chatlane::connection {

// ErrHandshakeTimedOut (errors.h): no server hello arrived within the wait.
// Retryable for the connect step.

// The issuer serial every intermediate certificate must name (the root).
inline constexpr uint32_t kExpectedIntermediateIssuerSerial = 0;

struct HandshakeSettings {
  // The service's 32-byte Curve25519 root public key that signs the
  // intermediate certificates. The client passes its production constant;
  // tests pass the root key of their fake service. Any other length fails
  // every chain.
  std::string RootKey;
  // Reads the current time for the validity windows and runs the wait for
  // the server hello; null: the clock of the context given to doHandshake.
  std::shared_ptr<kit::Clock> Clock;
  // How long to wait for the server hello.
  kit::Duration HelloTimeout = 20 * kit::kSecond;
};

// Gives the payload to send: the client's own option when set, else the
// device store's login (paired) or registration (unpaired) payload. None
// fails the handshake with "got nil client payload". Called once, after the
// server's certificate was accepted.
using ClientPayloadSource = std::function<std::optional<WAWebProtobufsWa6::ClientPayload>()>;

// The initiator's side of the handshake over `fs`, which must be connected
// with nothing sent on it yet. `ephemeral` is a key pair made for this one
// attempt; `noise_key` is the device's long-term noise key. On success the
// returned noise socket owns the frame socket's frames and disconnect
// callback (`on_frame`, `on_disconnect` as NoiseHandshake::Finish takes them).
//
// Errors, as the connect step tells them apart: ErrHandshakeTimedOut (no
// server hello within the wait), "%w while waiting for handshake response"
// around the frame socket's closed error (the socket ended first, also when
// it ended before the noise socket could take it over: "failed to create
// noise socket: %w"), ctx.Err() (the caller gave up), and the protocol
// errors of the server's messages and certificate.
kit::Result<std::shared_ptr<socket::NoiseSocket>> doHandshake(
    const kit::Context& ctx, const std::shared_ptr<socket::FrameSocket>& fs, const keys::KeyPair& ephemeral,
    const keys::KeyPair& noise_key, const ClientPayloadSource& payload, socket::FrameHandler on_frame,
    socket::DisconnectHandler on_disconnect, const HandshakeSettings& settings);

// Checks the decrypted certificate chain of a server hello against the
// service's root key and the decrypted server static key, at `now`. The
// first failing check ends it; texts as the service's clients know them.
kit::Error verifyServerCert(std::string_view cert_decrypted, std::string_view static_decrypted,
                            std::string_view root_key, kit::Time now);

// Whether `now` lies inside the certificate's validity window (bounds
// included; absent bounds read as 0, so a certificate without `notAfter`
// has expired).
kit::Error checkCertValidity(const WACert::CertChain_NoiseCertificate_Details& details, kit::Time now);

}  // namespace chatlane::connection
