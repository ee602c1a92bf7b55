// The result of a key agreement or a root-key ratchet step: a new root key
// and a new chain key. A plain value; freely copyable between threads.
#pragma once

#include <string>

#include "signal/keys/chain/chain_key.h"
#include "signal/keys/root/root_key.h"

namespace signal_protocol::keys::session {

struct KeyPair {
  root::Key RootKey;
  chain::Key ChainKey;
};

inline KeyPair NewKeyPair(root::Key root_key, chain::Key chain_key) {
  return KeyPair{std::move(root_key), std::move(chain_key)};
}

// 64 derived bytes seen as two halves: the root key, then the chain key.
struct DerivedSecrets {
  std::string RootKey;   // bytes 0 to 31
  std::string ChainKey;  // bytes 32 to 63
};

inline DerivedSecrets NewDerivedSecrets(std::string_view bytes) {
  return DerivedSecrets{std::string(bytes.substr(0, 32)), std::string(bytes.substr(32, 32))};
}

}  // namespace signal_protocol::keys::session
