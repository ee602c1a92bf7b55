// Signed device identities as the primary phone makes them when it links a
// companion, for the fake service and for tests that start from a linked
// account.
//
// The identity of a device is its `ADVDeviceIdentity` details, signed by the
// account key (the phone's) over 06 00 || details || device identity key,
// and by the device itself over 06 01 || details || device identity key ||
// account key. Both are real XEdDSA signatures over Curve25519 keys.
//
// Library target: chatlane_fakechat (tests only).
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "chatlane/proto/waAdv/WAAdv.pb.h"
#include "chatlane/util/keys/keys.h"

namespace chatlane::testsupport {

// 32 bytes of a key.
using keys::KeyBytes;

// XEdDSA signature (64 bytes) of `msg` by `kp`.
std::string SignWith(const keys::KeyPair& kp, std::string_view msg);
// Whether `sig` is `pub`'s signature of `msg`; false for a key that is not
// 32 bytes.
bool VerifyWith(std::string_view pub, std::string_view msg, std::string_view sig);

// The identity the phone hands a newly linked device: details (`keyIndex`,
// a fixed raw ID and time), the account key, the account signature over the
// device's identity key, and, when `device_identity` is given (the device's
// own key pair), the device signature the linked device adds.
WAAdv::ADVSignedDeviceIdentity SignDeviceIdentity(const keys::KeyPair& account_key, std::string_view identity_pub,
                                                  const keys::KeyPair* device_identity = nullptr,
                                                  uint32_t keyIndex = 1);

// Whether the account signature of `id` is the account key's (carried in
// `id`) over the device identity key `identity_pub`.
bool VerifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& id, std::string_view identity_pub);

}  // namespace chatlane::testsupport
