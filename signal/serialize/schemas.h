// The engine's three schema files of package textsecure, registered with the
// protocol-buffer registry in this order: "serialize/FingerprintProtocol.proto",
// "serialize/LocalStorageProtocol.proto", "serialize/WhisperTextProtocol.proto".
//
// Generated descriptors register themselves when the program starts;
// RegisterSchemas makes sure the linker keeps all three and that each is in
// the pool, so a program can look them up by name. Safe to call from any
// thread, any number of times.
#pragma once

namespace signal_protocol::serialize {

void RegisterSchemas();

}  // namespace signal_protocol::serialize
