/*
 * Checks the version before any payload byte reaches the decoder, in one untemplated function that
 * serves every target type.
 */
#include "chatlane/proto/armadilloutil/armadilloutil.h"

#include "chatlane/proto/protoutil.h"
#include "kit/format.h"

namespace armadilloutil::detail {

kit::Error Unmarshal(google::protobuf::Message* target, const std::string& target_type,
                     const WACommon::SubProtocol* sub, int32_t expected_version) {
  // A null sub reads as version 0, so it passes only when 0 is expected and then decodes zero
  // bytes.
  int32_t version = sub == nullptr ? 0 : sub->version();
  if (version != expected_version) {
    return kit::Errorf("%w %d in %s (expected %d)", ErrUnsupportedSubprotocolVersion, version, target_type,
                       expected_version);
  }
  return chatlane::proto::Unmarshal(sub == nullptr ? std::string_view() : std::string_view(sub->payload()), target);
}

}  // namespace armadilloutil::detail
