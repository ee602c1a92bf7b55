// An optional unsigned 32-bit value (the optional one-time pre-key ID).
// A plain value; freely copyable between threads.
#pragma once

#include <cstdint>

namespace signal_protocol::optional {

struct Uint32 {
  uint32_t Value = 0;
  bool IsEmpty = true;

  friend bool operator==(const Uint32&, const Uint32&) = default;
};

inline Uint32 NewOptionalUint32(uint32_t value) { return Uint32{value, false}; }
inline Uint32 NewEmptyUint32() { return Uint32{0, true}; }

}  // namespace signal_protocol::optional
