// The certificate chain a fake chat service presents in its server hello:
// an intermediate certificate signed by the service's root key and a leaf
// certificate, signed by the intermediate's key, that certifies the
// server's static Noise key. Signatures are XEdDSA (signal/ecc).
//
// `CertAuthority` holds a root key and an intermediate key of its own, made
// at random; clients under test trust `root.pub` in place of the
// production root key. `Chain` builds a sound chain, or one forged in one
// way (`CertFault`), each tripping one check of the client's certificate
// verification.
//
// Library target: chatlane_fakechat (tests only). Thread-safe: a
// CertAuthority is not changed after it is made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chatlane/testsupport/loopback_server.h"
#include "kit/time.h"

namespace chatlane::testsupport {

enum class CertFault {
  kNone,
  kGarbageChain,                // not a CertChain at all
  kMissingLeafSignature,        // the leaf has no signature
  kShortIntermediateSignature,  // 63 bytes
  kShortLeafSignature,          // 63 bytes
  kIntermediateSignedByOtherRoot,
  kGarbageIntermediateDetails,  // signed, but not Details
  kIntermediateIssuerSerial,    // issuer serial 1 instead of the root's 0
  kShortIntermediateKey,        // 31 bytes
  kLeafSignedByOtherKey,
  kIntermediateExpired,      // notAfter one second ago
  kIntermediateNotYetValid,  // notBefore in an hour
  kGarbageLeafDetails,
  kLeafIssuerSerial,  // not the intermediate's serial
  kLeafKeyMismatch,   // one byte off the server's static key
  kLeafExpired,
  kLeafNotYetValid,
  kLeafWithoutNotAfter,
};

// Every fault, kNone excluded, for tables of cases.
const std::vector<CertFault>& AllCertFaults();
// A short name of the fault, for test names ("LeafExpired").
std::string CertFaultName(CertFault fault);

struct CertAuthority {
  KeyPair root;
  KeyPair intermediate;
  uint32_t intermediate_serial = 1337;
  uint32_t leaf_serial = 4242;

  // A new authority with fresh root and intermediate keys.
  static CertAuthority New();

  // The encoded CertChain certifying `server_static` (32 bytes), valid from
  // an hour before `now` to a day after it, forged as `fault` says.
  std::string Chain(std::string_view server_static, kit::Time now, CertFault fault = CertFault::kNone) const;
};

}  // namespace chatlane::testsupport
