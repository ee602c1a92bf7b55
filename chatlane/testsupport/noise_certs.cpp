/*
 * Builds the two-certificate chain a fake chat service presents, either sound or with one chosen
 * defect. `New` makes the root and intermediate keys, and `Chain` fills in the details of each
 * certificate, serialises them, signs those bytes and packs both into one message. Every defect is
 * applied at the stage where it leaves the rest of the chain intact, so a verifier gets as far as
 * the check meant to fail. `AllCertFaults` and `CertFaultName` let a test run through the defects
 * as a table of named cases.
 */
#include "chatlane/testsupport/noise_certs.h"

#include "chatlane/proto/waCert/WACert.pb.h"
#include "signal/ecc/keys.h"
#include "signal/ecc/signature.h"

namespace chatlane::testsupport {

namespace {

using Details = WACert::CertChain_NoiseCertificate_Details;
using Cert = WACert::CertChain_NoiseCertificate;

// Not a protocol-buffer message: a varint that never ends.
const std::string kGarbage("\x08\xff\xff", 3);

// Signs the exact bytes given. Callers must store those same bytes as the certificate's details,
// since a second serialisation need not match the signature.
std::string Sign(const std::string& priv, std::string_view message) {
  signal_protocol::ecc::DjbECPrivateKey key(signal_protocol::ecc::KeyFromBytes(priv));
  auto sig = signal_protocol::ecc::CalculateSignature(key, message);
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

// The cast is unsigned, so a time before 1970 would wrap to a huge value. `Chain` also subtracts
// 3600 from the result, so its `now` must lie at least an hour after the epoch.
uint64_t UnixSeconds(kit::Time t) { return static_cast<uint64_t>(t.Unix()); }

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid. The
// list is kept by hand: a new enumerator must be added here to be tested and in `CertFaultName` to
// be told apart.
const std::vector<CertFault>& AllCertFaults() {
  static const std::vector<CertFault> kAll = {
      CertFault::kGarbageChain,
      CertFault::kMissingLeafSignature,
      CertFault::kShortIntermediateSignature,
      CertFault::kShortLeafSignature,
      CertFault::kIntermediateSignedByOtherRoot,
      CertFault::kGarbageIntermediateDetails,
      CertFault::kIntermediateIssuerSerial,
      CertFault::kShortIntermediateKey,
      CertFault::kLeafSignedByOtherKey,
      CertFault::kIntermediateExpired,
      CertFault::kIntermediateNotYetValid,
      CertFault::kGarbageLeafDetails,
      CertFault::kLeafIssuerSerial,
      CertFault::kLeafKeyMismatch,
      CertFault::kLeafExpired,
      CertFault::kLeafNotYetValid,
      CertFault::kLeafWithoutNotAfter,
  };
  return kAll;
}

std::string CertFaultName(CertFault fault) {
  switch (fault) {
    case CertFault::kNone:
      return "None";
    case CertFault::kGarbageChain:
      return "GarbageChain";
    case CertFault::kMissingLeafSignature:
      return "MissingLeafSignature";
    case CertFault::kShortIntermediateSignature:
      return "ShortIntermediateSignature";
    case CertFault::kShortLeafSignature:
      return "ShortLeafSignature";
    case CertFault::kIntermediateSignedByOtherRoot:
      return "IntermediateSignedByOtherRoot";
    case CertFault::kGarbageIntermediateDetails:
      return "GarbageIntermediateDetails";
    case CertFault::kIntermediateIssuerSerial:
      return "IntermediateIssuerSerial";
    case CertFault::kShortIntermediateKey:
      return "ShortIntermediateKey";
    case CertFault::kLeafSignedByOtherKey:
      return "LeafSignedByOtherKey";
    case CertFault::kIntermediateExpired:
      return "IntermediateExpired";
    case CertFault::kIntermediateNotYetValid:
      return "IntermediateNotYetValid";
    case CertFault::kGarbageLeafDetails:
      return "GarbageLeafDetails";
    case CertFault::kLeafIssuerSerial:
      return "LeafIssuerSerial";
    case CertFault::kLeafKeyMismatch:
      return "LeafKeyMismatch";
    case CertFault::kLeafExpired:
      return "LeafExpired";
    case CertFault::kLeafNotYetValid:
      return "LeafNotYetValid";
    case CertFault::kLeafWithoutNotAfter:
      return "LeafWithoutNotAfter";
  }
  // Reached only by a value that matches no enumerator above.
  return "Unknown";
}

CertAuthority CertAuthority::New() {
  CertAuthority ca;
  ca.root = NewKeyPair();
  ca.intermediate = NewKeyPair();
  return ca;
}

// Const and without shared state: a fault that needs a foreign key makes one for the call and
// leaves the authority's own keys alone.
std::string CertAuthority::Chain(std::string_view server_static, kit::Time now, CertFault fault) const {
  if (fault == CertFault::kGarbageChain) return kGarbage;
  const uint64_t from = UnixSeconds(now) - 3600;
  const uint64_t until = UnixSeconds(now) + 24 * 3600;

  Details inter;
  inter.set_serial(intermediate_serial);
  // The root has no certificate in the chain; 0 is the serial a sound intermediate names as its
  // issuer.
  inter.set_issuerserial(fault == CertFault::kIntermediateIssuerSerial ? 1 : 0);
  inter.set_key(fault == CertFault::kShortIntermediateKey ? intermediate.pub.substr(0, 31) : intermediate.pub);
  inter.set_notbefore(fault == CertFault::kIntermediateNotYetValid ? UnixSeconds(now) + 3600 : from);
  inter.set_notafter(fault == CertFault::kIntermediateExpired ? UnixSeconds(now) - 1 : until);
  // The garbage takes the place of the details before signing, so the signature over it still
  // verifies and only parsing the details can fail.
  std::string inter_details = fault == CertFault::kGarbageIntermediateDetails ? kGarbage : inter.SerializeAsString();

  Details leaf;
  leaf.set_serial(leaf_serial);
  // With the default serials a sound leaf names 1337 as its issuer and the forged one 1338, while
  // the intermediate still carries 1337.
  leaf.set_issuerserial(fault == CertFault::kLeafIssuerSerial ? intermediate_serial + 1 : intermediate_serial);
  std::string key(server_static);
  // Flips the lowest bit of the middle byte, index 16 of a 32-byte key. The length stays right, so
  // only a comparison with the real static key shows the difference. `server_static` must not be
  // empty here.
  if (fault == CertFault::kLeafKeyMismatch) key[key.size() / 2] ^= 0x01;
  leaf.set_key(key);
  leaf.set_notbefore(fault == CertFault::kLeafNotYetValid ? UnixSeconds(now) + 3600 : from);
  // Leaves the field unset instead of writing a zero, so the serialised details carry no end time
  // at all.
  if (fault != CertFault::kLeafWithoutNotAfter) {
    leaf.set_notafter(fault == CertFault::kLeafExpired ? UnixSeconds(now) - 1 : until);
  }
  std::string leaf_details = fault == CertFault::kGarbageLeafDetails ? kGarbage : leaf.SerializeAsString();

  const std::string& root_priv = fault == CertFault::kIntermediateSignedByOtherRoot ? NewKeyPair().priv : root.priv;
  // The intermediate certificate still announces `intermediate.pub`, so a leaf signed with this
  // fresh key is well formed but does not verify against it.
  const std::string& inter_priv = fault == CertFault::kLeafSignedByOtherKey ? NewKeyPair().priv : intermediate.priv;

  WACert::CertChain chain;
  Cert* ic = chain.mutable_intermediate();
  ic->set_details(inter_details);
  ic->set_signature(Sign(root_priv, inter_details));
  // Cut after signing, from 64 bytes to 63, so the length is the only thing wrong with the
  // signature.
  if (fault == CertFault::kShortIntermediateSignature) ic->mutable_signature()->resize(63);
  Cert* lc = chain.mutable_leaf();
  lc->set_details(leaf_details);
  if (fault != CertFault::kMissingLeafSignature) lc->set_signature(Sign(inter_priv, leaf_details));
  if (fault == CertFault::kShortLeafSignature) lc->mutable_signature()->resize(63);
  return chain.SerializeAsString();
}

}  // namespace chatlane::testsupport
