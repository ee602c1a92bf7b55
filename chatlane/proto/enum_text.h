// The name tables of schema enums, and their text form.
//
// Every schema enum has two tables, filled when its file registers: number to
// declared name and declared name to number. They hold exactly the declared
// values. The text form of a value is its declared name, or its decimal
// digits when the enum does not declare the number (a value from a newer
// peer); log lines rely on that, and kit::Sprintf("%v", e) prints it for
// every generated enum (%d still prints the number).
//
// Thread-safe: the tables never change after start-up.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace chatlane::proto {

template <class E>
concept SchemaEnum = google::protobuf::is_proto_enum<E>::value;

// The declared name of `number` in the enum, or empty when it is not declared.
std::string_view EnumName(const google::protobuf::EnumDescriptor* e, int number);
// The declared name, or the decimal digits of an undeclared number.
std::string EnumText(const google::protobuf::EnumDescriptor* e, int number);
// The number of a declared name.
std::optional<int> EnumNumber(const google::protobuf::EnumDescriptor* e, std::string_view name);

template <SchemaEnum E>
std::string_view EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}
template <SchemaEnum E>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}
// The value of a declared name, none for a name the enum does not declare.
template <SchemaEnum E>
std::optional<E> EnumFromName(std::string_view name) {
  std::optional<int> n = EnumNumber(google::protobuf::GetEnumDescriptor<E>(), name);
  if (!n) return std::nullopt;
  return static_cast<E>(*n);
}

}  // namespace chatlane::proto

// kit::Sprintf finds FormatValue through argument-dependent lookup, so each
// schema package's namespace gets one.
#define CHATLANE_PROTO_ENUM_FORMAT(ns)                                                                    \
  namespace ns {                                                                                          \
  template <class E>                                                                                      \
  requires ::chatlane::proto::SchemaEnum<E>                                                               \
  void FormatValue(std::string& out, const E& value, bool) { out += ::chatlane::proto::EnumText(value); } \
  }

CHATLANE_PROTO_ENUM_FORMAT(WAWebProtobufsE2E)
CHATLANE_PROTO_ENUM_FORMAT(WACommon)
CHATLANE_PROTO_ENUM_FORMAT(WAWebProtobufsAICommon)
CHATLANE_PROTO_ENUM_FORMAT(WAAICommonDeprecated)
CHATLANE_PROTO_ENUM_FORMAT(WAWebProtobufsAea)
CHATLANE_PROTO_ENUM_FORMAT(WAMmsRetry)
CHATLANE_PROTO_ENUM_FORMAT(WAStatusAttributions)
CHATLANE_PROTO_ENUM_FORMAT(WAWebProtobufsUserPassword)
CHATLANE_PROTO_ENUM_FORMAT(WAWebProtobufsChatLockSettings)
CHATLANE_PROTO_ENUM_FORMAT(WAWebProtobufsDeviceCapabilities)
CHATLANE_PROTO_ENUM_FORMAT(WAWebProtobufsWa6)
CHATLANE_PROTO_ENUM_FORMAT(WACert)
CHATLANE_PROTO_ENUM_FORMAT(WAAdv)
CHATLANE_PROTO_ENUM_FORMAT(WACompanionReg)
CHATLANE_PROTO_ENUM_FORMAT(WAWebProtobufsVnameCert)
CHATLANE_PROTO_ENUM_FORMAT(WAWebProtobufSyncAction)
CHATLANE_PROTO_ENUM_FORMAT(WAWebProtobufsServerSync)
CHATLANE_PROTO_ENUM_FORMAT(WAWebProtobufsSyncdSnapshotRecovery)
CHATLANE_PROTO_ENUM_FORMAT(WAWebProtobufsHistorySync)
CHATLANE_PROTO_ENUM_FORMAT(WAWebProtobufsWeb)
CHATLANE_PROTO_ENUM_FORMAT(WAWebProtobufLidMigrationSyncPayload)
CHATLANE_PROTO_ENUM_FORMAT(WAMsgTransport)
CHATLANE_PROTO_ENUM_FORMAT(WAMsgApplication)
CHATLANE_PROTO_ENUM_FORMAT(WAConsumerApplication)
CHATLANE_PROTO_ENUM_FORMAT(WAArmadilloApplication)
CHATLANE_PROTO_ENUM_FORMAT(WAMultiDevice)
CHATLANE_PROTO_ENUM_FORMAT(WAArmadilloXMA)
CHATLANE_PROTO_ENUM_FORMAT(WAMediaTransport)
CHATLANE_PROTO_ENUM_FORMAT(InstamadilloAddMessage)
CHATLANE_PROTO_ENUM_FORMAT(InstamadilloCoreTypeActionLog)
CHATLANE_PROTO_ENUM_FORMAT(InstamadilloCoreTypeAdminMessage)
CHATLANE_PROTO_ENUM_FORMAT(InstamadilloCoreTypeCollection)
CHATLANE_PROTO_ENUM_FORMAT(InstamadilloCoreTypeLink)
CHATLANE_PROTO_ENUM_FORMAT(InstamadilloCoreTypeMedia)
CHATLANE_PROTO_ENUM_FORMAT(InstamadilloCoreTypeText)
CHATLANE_PROTO_ENUM_FORMAT(InstamadilloDeleteMessage)
CHATLANE_PROTO_ENUM_FORMAT(InstamadilloSupplementMessage)
CHATLANE_PROTO_ENUM_FORMAT(InstamadilloTransportPayload)
CHATLANE_PROTO_ENUM_FORMAT(InstamadilloXmaContentRef)

#undef CHATLANE_PROTO_ENUM_FORMAT
