// QR pairing: the device-identity checks and signatures of a linking, and
// the QR text.
//
// An unpaired device is linked by the user's phone. The service sends a
// "pair-device" query with references, the client shows each as a QR text
// (Client::handlePairDevice), the phone scans one and signs the device's
// identity, and the service delivers it in "pair-success"
// (Client::handlePairSuccess). The client checks the HMAC made with its ADV
// secret and the account's signature, countersigns with its own identity
// key, stores the identity and confirms with "pair-device-sign". The client
// operations live in pair.cpp; this header holds the plain functions and
// constants they use, which tests and the fake phone share.
//
// The wire layout of the signed identity and of the QR text is written down
// in pair_format.md.
//
// Library: chatlane_pairing (linked as part of chatlane). Functions
// are stateless and thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/atomic_ref.h"
#include "chatlane/proto/waAdv/WAAdv.pb.h"
#include "chatlane/types/jid.h"
#include "chatlane/util/keys/keys.h"
#include "kit/random.h"

namespace chatlane::pairing {

// The scheme and host of a QR link; the texts continue with kQRLinkPath.
inline constexpr std::string_view kQRLinkPrefix = "https://wa.me";
inline constexpr std::string_view kQRLinkPath = "/settings/linked_devices#";

// Prefixes of the signed messages of a device identity.
inline constexpr std::string_view kAdvPrefixAccountSignature{"\x06\x00", 2};
inline constexpr std::string_view kAdvPrefixDeviceSignature{"\x06\x01", 2};
inline constexpr std::string_view kAdvHostedPrefixDeviceIdentityAccountSignature{"\x06\x05", 2};

// What pair-success says about the new device besides its identity.
struct PairDetails {
  std::string BusinessName;
  std::string Platform;
  types::JID DeviceJID;
  types::JID LID;
};

// The QR text of one reference: link prefix, then reference, the noise and
// identity public keys and the ADV secret in padded standard base64, and the
// client-type character, joined by ",".
std::string makeQRData(std::string_view ref, const keys::Key& noise_pub, const keys::Key& identity_pub,
                       std::string_view adv_secret, std::string_view client_type);

// Checks the account signature of `identity` over prefix || details || own
// identity public key. False for a key that is not 32 bytes or a signature
// that is not 64.
bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const keys::KeyPair& own_identity,
                            bool is_hosted);

// The device's signature over 06 01 || details || own identity public key ||
// account signature key; 64 bytes.
std::string generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const keys::KeyPair& own_identity,
                                    kit::RandomSource& rand);

// HMAC-SHA256 of the identity container's details (with the hosted prefix
// when `hosted`) under the ADV secret.
std::string AdvIdentityHMAC(std::string_view adv_secret, std::string_view details, bool hosted);

}  // namespace chatlane::pairing
