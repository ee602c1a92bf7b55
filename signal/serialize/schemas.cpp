#include "signal/serialize/schemas.h"

#include "serialize/FingerprintProtocol.pb.h"
#include "serialize/LocalStorageProtocol.pb.h"
#include "serialize/WhisperTextProtocol.pb.h"

namespace signal_protocol::serialize {

void RegisterSchemas() {
  static const bool done = [] {
    (void)textsecure::LogicalFingerprint::descriptor();
    (void)textsecure::SessionStructure::descriptor();
    (void)textsecure::SignalMessage::descriptor();
    return true;
  }();
  (void)done;
}

}  // namespace signal_protocol::serialize
