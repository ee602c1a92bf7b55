// Recovery snapshots: a collection's records in plain text, with its version
// and LTHash, that the primary phone sends when this device's copy of the
// collection cannot be repaired by patches.
//
// ParseRecovery reads one from its peer-message form (optionally gzip
// compressed); Processor::ProcessRecovery (processor.h) stores it. Pure
// functions; safe from any thread.
#pragma once

#include <cstddef>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/proto/waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"
#include "kit/result.h"

namespace chatlane::appstate {

namespace syncdrecovery = ::WAWebProtobufsSyncdSnapshotRecovery;
using SyncDSnapshotFatalRecoveryResponse = ::WAWebProtobufsE2E::
    PeerDataOperationRequestResponseMessage_PeerDataOperationResult_SyncDSnapshotFatalRecoveryResponse;

// The most bytes a compressed recovery snapshot may inflate to. A whole
// collection of a large account is a few megabytes; anything far beyond is
// refused as "failed to decompress: recovery snapshot too large ..." rather
// than inflated into memory.
inline constexpr size_t MaxRecoverySnapshotSize = 64 << 20;

// The snapshot of `response`, gzip-decompressed first when it says it is
// compressed (up to `max_size` bytes).
kit::Result<syncdrecovery::SyncdSnapshotRecovery> ParseRecovery(const SyncDSnapshotFatalRecoveryResponse& response,
                                                                size_t max_size = MaxRecoverySnapshotSize);

}  // namespace chatlane::appstate
