// core::SignalLocks: the order of Signal work on the device's records,
// shared by the areas that encrypt and decrypt.
//
// Every session step (an encryption, a decryption, a bundle processed, a
// session moved from a phone number to its LID) runs under the lock of its
// Signal address text ("user:device", the encryption address) in
// Sessions(); every sender-key step under the key of (group, sender
// address) in SenderKeys(), the one text SenderKeyLockKey gives.
// The client makes one and gives it to the send and receive areas, so a
// send and a decryption of the same record never interleave.
//
// Thread safety: the locks may be taken from any task; a task takes the
// session locks it needs at once (kit::KeyedLocks::LockMany) and the
// sender-key lock alone. See chatlane/client/concurrency.md for their place
// in the lock order.
//
// Library: header only (chatlane_core).
#pragma once

#include <string>
#include <string_view>

#include "kit/keyed_locks.h"

namespace chatlane::core {

// The key of the sender-key lock of one sender in one group: "group /
// sender address". Every area that takes the lock makes its key here, so
// a send and a decryption of the same sender key wait for each other.
inline std::string SenderKeyLockKey(std::string_view group, std::string_view sender_address) {
  std::string key(group);
  key += " / ";
  key += sender_address;
  return key;
}

class SignalLocks {
 public:
  SignalLocks() = default;
  SignalLocks(const SignalLocks&) = delete;
  SignalLocks& operator=(const SignalLocks&) = delete;

  // Session steps, per Signal address text.
  kit::KeyedLocks& Sessions() { return sessions_; }
  // Sender-key steps, per "group / sender address".
  kit::KeyedLocks& SenderKeys() { return sender_keys_; }

 private:
  kit::KeyedLocks sessions_;
  kit::KeyedLocks sender_keys_;
};

}  // namespace chatlane::core
