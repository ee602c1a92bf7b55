// Decoding of versioned sub-protocol payloads.
//
// The messenger-style transport nests its content in `SubProtocol` layers:
// encoded bytes plus a version. Unmarshal checks the version before it
// decodes anything, so a payload of a newer layout is refused, not misread.
//
// Thread-safe: keeps no state.
#pragma once

#include <google/protobuf/message.h>

#include <concepts>
#include <cstdint>
#include <string>

#include "chatlane/proto/type_name.h"
#include "chatlane/proto/waCommon/WACommon.pb.h"
#include "kit/error.h"

namespace armadilloutil {

// The sub-protocol's version is not the one the caller expects.
inline const kit::Error ErrUnsupportedSubprotocolVersion = kit::NewError("unsupported subprotocol version");

namespace detail {
kit::Error Unmarshal(google::protobuf::Message* target, const std::string& target_type,
                     const WACommon::SubProtocol* sub, int32_t expected_version);
}  // namespace detail

// Decodes the payload of `sub` into `target`, an empty message the caller
// created, when the sub-protocol's version equals `expected_version`. An
// absent `sub`, or one without a version, has version 0 and an empty payload.
//
// A version mismatch fails with ErrUnsupportedSubprotocolVersion wrapped as
// "unsupported subprotocol version 2 in *waConsumerApplication.ConsumerApplication
// (expected 1)", leaving `target` untouched. Otherwise the decoder's own error
// is returned as it is (see chatlane::proto::Unmarshal); after a failure the
// target is partly filled and must not be used.
template <class T>
requires std::derived_from<T, google::protobuf::Message> kit::Error Unmarshal(T* target,
                                                                              const WACommon::SubProtocol* sub,
                                                                              int32_t expected_version) {
  return detail::Unmarshal(target, kit::TypeName<T*>::Get(), sub, expected_version);
}

}  // namespace armadilloutil
