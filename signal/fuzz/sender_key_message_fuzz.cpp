// Parses SenderKeyMessages and checks their signature against a fixed key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "signal/ecc/signature.h"
#include "signal/fuzz/fuzz_common.h"
#include "signal/protocol/sender_key_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace signal_protocol;
  const auto& ser = fuzz::Serializer();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = protocol::NewSenderKeyMessageFromBytes(in, ser->SenderKeyMessage);
  if (!m.ok()) return 0;
  // SignedSerialize gives the form the parser takes, signature included; Serialize, used for the
  // check below, gives the bytes the signature is checked over.
  auto again = protocol::NewSenderKeyMessageFromBytes(m->SignedSerialize(), ser->SenderKeyMessage);
  fuzz::Require(again.ok(), "re-parse of a parsed SenderKeyMessage");
  fuzz::Require(again->Ciphertext() == m->Ciphertext() && again->Iteration() == m->Iteration(),
                "SenderKeyMessage fields");
  // The public key is made from the message's own ciphertext, so it changes with the input. The
  // outcome of the check is dropped; the call only has to return.
  ecc::DjbECPublicKey key(ecc::KeyFromBytes(m->Ciphertext()));
  (void)ecc::VerifySignature(key, m->Serialize(), std::string_view(m->Signature()));
  return 0;
}
