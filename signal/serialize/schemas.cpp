/*
 * One message is enough for each schema file, because naming its descriptor pulls in the whole
 * generated file.
 */
#include "signal/serialize/schemas.h"

#include "serialize/FingerprintProtocol.pb.h"
#include "serialize/LocalStorageProtocol.pb.h"
#include "serialize/WhisperTextProtocol.pb.h"

namespace signal_protocol::serialize {

void RegisterSchemas() {
  // A function-local static is initialised once, even when threads race.
  static const bool kRegistered = [] {
    (void)textsecure::LogicalFingerprint::descriptor();
    (void)textsecure::SessionStructure::descriptor();
    (void)textsecure::SignalMessage::descriptor();
    return true;
  }();
  (void)kRegistered;
}

}  // namespace signal_protocol::serialize
