/*
 * Wraps protobuf's encode and decode calls so that a missing required field comes back as an error
 * value in both directions. Marshal checks before it writes; Unmarshal parses leniently and checks
 * afterwards.
 */
#include "chatlane/proto/protoutil.h"

#include <google/protobuf/text_format.h>

#include <cstdint>

#include "kit/format.h"

namespace chatlane::proto {

kit::Result<std::string> Marshal(const google::protobuf::Message& msg) {
  if (!msg.IsInitialized()) {
    return kit::Errorf("%w: %s in %s", ErrRequiredFieldMissing, msg.InitializationErrorString(),
                       msg.GetDescriptor()->full_name());
  }
  std::string out;
  if (!msg.SerializeToString(&out)) {
    // Only reachable for a message over 2 GiB.
    return kit::Errorf("proto: cannot encode %s", msg.GetDescriptor()->full_name());
  }
  return out;
}

// The parser takes its length as an int, so input longer than INT32_MAX is refused before the cast
// could change its value.
kit::Error Unmarshal(std::string_view data, google::protobuf::Message* target) {
  // The partial parser does not log; the required fields are checked after.
  if (data.size() > static_cast<size_t>(INT32_MAX) ||
      !target->ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return kit::Errorf("%w (%s)", ErrInvalidEncoding, target->GetDescriptor()->full_name());
  }
  if (!target->IsInitialized()) {
    return kit::Errorf("%w: %s in %s", ErrRequiredFieldMissing, target->InitializationErrorString(),
                       target->GetDescriptor()->full_name());
  }
  return {};
}

std::unique_ptr<google::protobuf::Message> CloneMessage(const google::protobuf::Message& msg) {
  // New() makes an empty message of msg's runtime type, which the static type Message does not
  // tell.
  std::unique_ptr<google::protobuf::Message> copy(msg.New());
  copy->CopyFrom(msg);
  return copy;
}

std::string TextForm(const google::protobuf::Message& msg) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  // Without this, non-ASCII text would print as octal escapes.
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(msg, &out);
  // Single-line mode leaves a separator after the last field.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The view refers to the descriptor's own storage, so for generated types it stays valid after msg
// is gone.
std::string_view SchemaName(const google::protobuf::Message& msg) { return msg.GetDescriptor()->name(); }

std::string_view FullSchemaName(const google::protobuf::Message& msg) { return msg.GetDescriptor()->full_name(); }

}  // namespace chatlane::proto
