/*
 * Checks the text of the sentinel errors and that each is still recognised by identity, and not
 * taken for another, after being wrapped twice.
 */
#include "signal/errors.h"

#include <gtest/gtest.h>

#include "kit/format.h"

namespace signal_protocol {
namespace {

TEST(Sentinels, TextsAndIdentityThroughWrapping) {
  struct {
    // A reference, so that the table refers to the sentinel objects themselves and the address
    // comparison below is meaningful.
    const kit::Error& err;
    const char* text;
  } cases[] = {
      {ErrBadKeyType, "bad key type"},
      {ErrOldMessageVersion, "too old message version"},
      {ErrUnknownMessageVersion, "unknown message version"},
      {ErrIncompleteMessage, "incomplete message"},
      {ErrMismatchingMAC, "mismatching MAC in signal message"},
      {ErrUntrustedIdentity, "untrusted identity"},
      {ErrNoSignedPreKeyFound, "no signed prekey found in bundle"},
      {ErrInvalidSignatureOnDeviceKey, "invalid signature on device key"},
      {ErrPreKeyNotReturned, "prekey store didn't return one-time key"},
      {ErrNoValidSessions, "no valid sessions"},
      {ErrUninitializedSession, "uninitialized session"},
      {ErrWrongMessageVersion, "wrong message version"},
      {ErrTooFarIntoFuture, "message index is over 2000 messages into the future"},
      {ErrOldCounter, "received message with old counter"},
      {ErrNoSessionForUser, "no session found for user"},
      {ErrNoSenderKey, "no sender key"},
      {ErrNoSenderKeyStatesInRecord, "no sender key states in record"},
      {ErrNoSenderKeyStateForID, "no sender key state for key ID"},
      {ErrSenderKeyStateVerificationFailed, "sender key state failed verification with given public key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.text(), c.text);
    // Two layers of wrapping, so that kit::Is has to look beyond the first wrapped error to find
    // the sentinel.
    kit::Error wrapped = kit::Errorf("failed to decrypt: %w", kit::Errorf("%w (index: %d)", c.err, 3));
    EXPECT_TRUE(kit::Is(wrapped, c.err)) << c.text;
    for (const auto& other : cases) {
      // Skips the entry itself by address. All other pairs are tried in both directions, so two
      // sentinels that shared an identity would fail here.
      if (&other.err != &c.err) {
        EXPECT_FALSE(kit::Is(wrapped, other.err)) << c.text << " / " << other.text;
      }
    }
  }
}

}  // namespace
}  // namespace signal_protocol
