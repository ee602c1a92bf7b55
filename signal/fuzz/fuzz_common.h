// Shared set-up of the engine's fuzz targets: one serializer set, and the
// engine's log lines dropped (parse failures log on every bad input).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "signal/logger/logger.h"
#include "signal/serialize/serializer.h"

namespace signal_protocol::fuzz {

inline const std::shared_ptr<const serialize::Serializer>& Serializer() {
  static const std::shared_ptr<const serialize::Serializer> s = [] {
    logger::SetSink([](std::string_view) {});
    return serialize::NewProtoBufSerializer();
  }();
  return s;
}

// Stops the run when a written form does not read back to itself.
inline void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace signal_protocol::fuzz
