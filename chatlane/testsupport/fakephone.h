// A fake primary phone that links a new companion device the way the
// service and the user's phone do, for tests of pairing.
//
// It speaks in stanzas, so a test hands them over whatever connection it
// uses (the in-memory socket, or the fake chat service's connection):
//   1. PairDevice: the service's "pair-device" query with references;
//   2. Scan: reads a QR text the client showed (reference, keys, ADV secret);
//   3. PairSuccess: builds the device identity, signs it with the account
//      key of its own and wraps it with the HMAC under the scanned ADV
//      secret (faults on request: a wrong HMAC, a wrong signature, ...);
//   4. CheckPairDeviceSign: checks the client's confirmation, its device
//      signature included, against what it sent.
// Phone-code and passkey linkings: it builds the service's notifications
// and checks the client's answers with its own keys, deriving the ADV
// secret or reading the encrypted pairing request as the phone does.
//
// Library target: chatlane_fakephone (tests only).
//
// Thread safety: one test thread uses a FakePhone at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "chatlane/binary/node.h"
#include "chatlane/proto/waAdv/WAAdv.pb.h"
#include "chatlane/proto/waCompanionReg/WACompanionReg.pb.h"
#include "chatlane/types/jid.h"
#include "chatlane/util/keys/keys.h"
#include "kit/result.h"

namespace chatlane::testsupport {

// What a scanned QR text holds.
struct ScannedCode {
  std::string Ref;
  std::string NoisePub;
  std::string IdentityPub;
  std::string AdvSecret;
  std::string ClientType;
};

// Faults of a pair-success.
struct PairSuccessOptions {
  bool BadHMAC = false;           // HMAC over other bytes
  bool ShortHMAC = false;         // HMAC one byte short
  bool BadSignature = false;      // account signature over other bytes
  bool LongSignatureKey = false;  // account key with a type prefix (33 bytes)
  bool HostedAccount = false;     // container accountType HOSTED (HMAC over 06 05 ...)
  bool HostedDevice = false;      // details deviceType HOSTED (signature over 06 05 ...)
  bool NoID = false;              // no "id" attribute
  uint32_t KeyIndex = 7;
};

class FakePhone {
 public:
  FakePhone();

  // The new device's JIDs the service assigns.
  types::JID DeviceJID{"5511999990000", 0, 12, 0, "s.whatsapp.net"};
  types::JID DeviceLID{"98765432101234", 0, 12, 0, "lid"};
  std::string Platform = "android";
  std::string BusinessName = "Padaria Central";
  keys::KeyPair AccountKey;

  binary::Node PairDevice(const std::string& id, const std::vector<std::string>& refs) const;
  kit::Result<ScannedCode> Scan(const std::string& qr);
  // Uses the last scanned code (or `advSecret` and `identityPub` given).
  binary::Node PairSuccess(const std::string& id, const PairSuccessOptions& opts = {}) const;
  // Checks the "pair-device-sign" iq for request `id`.
  kit::Error CheckPairDeviceSign(const binary::Node& n, const std::string& id) const;
  // The signed identity the last PairSuccess carried (before the device's
  // signature).
  WAAdv::ADVSignedDeviceIdentity LastIdentity;
  std::optional<ScannedCode> Scanned;

  // Phone-code linking: the notification for a companion whose ephemeral
  // public key is `companion_ephemeral_pub`, with `code` and `ref`.
  binary::Node CodePairNotification(const std::string& code, const std::string& ref,
                                    const keys::Key& companion_ephemeral_pub, size_t extra_bytes = 0);
  // Reads the client's "companion_finish" request: checks the bundle and
  // returns the ADV secret the phone derives.
  kit::Result<std::string> FinishCodePair(const binary::Node& iq, const keys::Key& companion_identity_pub);

  // Passkey linking: the continuation notification, and the check of the
  // encrypted pairing request (returns the decoded request).
  binary::Node PasskeyContinuation(const std::string& nonce);
  kit::Result<WACompanionReg::PairingRequest> OpenPairingRequest(const binary::Node& iq, const keys::Key& companion_pub,
                                                                 int deviceType, const std::string& ref) const;
  keys::KeyPair Ephemeral;
  keys::KeyPair PhoneIdentity;

 private:
  keys::Key code_ephemeral_priv_{};
  std::string code_ephemeral_shared_;
};

}  // namespace chatlane::testsupport
