/*
 * Looks up enum names and numbers in the protobuf descriptor, with EnumText falling back to digits
 * when EnumName finds nothing.
 */
#include "chatlane/proto/enum_text.h"

namespace chatlane::proto {

std::string_view EnumName(const google::protobuf::EnumDescriptor* e, int number) {
  const google::protobuf::EnumValueDescriptor* v = e->FindValueByNumber(number);
  return v == nullptr ? std::string_view() : std::string_view(v->name());
}

std::string EnumText(const google::protobuf::EnumDescriptor* e, int number) {
  std::string_view name = EnumName(e, number);
  // Declared names are never empty, so empty means undeclared: an undeclared 7 becomes "7".
  return name.empty() ? std::to_string(number) : std::string(name);
}

std::optional<int> EnumNumber(const google::protobuf::EnumDescriptor* e, std::string_view name) {
  const google::protobuf::EnumValueDescriptor* v = e->FindValueByName(std::string(name));
  if (v == nullptr) return std::nullopt;
  return v->number();
}

}  // namespace chatlane::proto
