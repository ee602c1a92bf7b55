// The Signal engine's sentinel errors.
//
// Callers test them by identity through any wrapping:
//   if (kit::Is(err, signal_protocol::ErrUntrustedIdentity)) ...
// Sentinels are immutable and shared by all threads.
#pragma once

#include "kit/error.h"
#include "signal/ecc/keys.h"

namespace signal_protocol {

// Keys.
inline const kit::Error& ErrBadKeyType = ecc::ErrBadKeyType;

// Wire messages.
inline const kit::Error ErrOldMessageVersion = kit::NewError("too old message version");
inline const kit::Error ErrUnknownMessageVersion = kit::NewError("unknown message version");
inline const kit::Error ErrIncompleteMessage = kit::NewError("incomplete message");
inline const kit::Error ErrMismatchingMAC = kit::NewError("mismatching MAC in signal message");

// Session building.
inline const kit::Error ErrUntrustedIdentity = kit::NewError("untrusted identity");
inline const kit::Error ErrNoSignedPreKeyFound = kit::NewError("no signed prekey found in bundle");
inline const kit::Error ErrInvalidSignatureOnDeviceKey = kit::NewError("invalid signature on device key");
inline const kit::Error ErrPreKeyNotReturned = kit::NewError("prekey store didn't return one-time key");

// Session cipher; the two counter errors are shared with the group cipher.
inline const kit::Error ErrNoValidSessions = kit::NewError("no valid sessions");
inline const kit::Error ErrUninitializedSession = kit::NewError("uninitialized session");
inline const kit::Error ErrWrongMessageVersion = kit::NewError("wrong message version");
inline const kit::Error ErrTooFarIntoFuture = kit::NewError("message index is over 2000 messages into the future");
inline const kit::Error ErrOldCounter = kit::NewError("received message with old counter");
inline const kit::Error ErrNoSessionForUser = kit::NewError("no session found for user");

// Group sender keys.
inline const kit::Error ErrNoSenderKey = kit::NewError("no sender key");
inline const kit::Error ErrNoSenderKeyStatesInRecord = kit::NewError("no sender key states in record");
inline const kit::Error ErrNoSenderKeyStateForID = kit::NewError("no sender key state for key ID");
inline const kit::Error ErrSenderKeyStateVerificationFailed =
    kit::NewError("sender key state failed verification with given public key");

}  // namespace signal_protocol
