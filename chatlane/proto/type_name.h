// The names that %T prints for generated messages.
//
// kit::Sprintf("%T", msg) prints a message's type as its code directory, a
// point and its code name (nested names joined with underscores), the form
// the system's texts use: "waConsumerApplication.ConsumerApplication", and
// "*waConsumerApplication.ConsumerApplication" through a pointer.
//
// %v prints a message's one-line text form (see TextForm in protoutil.h).
//
// Thread-safe: reads only the registered descriptors, which never change
// after start-up.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <concepts>
#include <string>
#include <string_view>

#include "kit/format.h"

namespace chatlane::proto {

// "waE2E.Message_Foo" for WAWebProtobufsE2E.Message.Foo of file
// "waE2E/WAWebProtobufsE2E.proto".
inline std::string GoTypeName(const google::protobuf::Descriptor* d) {
  std::string_view file = d->file()->name();
  std::string_view dir = file.substr(0, file.find('/'));
  std::string_view full = d->full_name();
  const std::string& pkg = d->file()->package();
  if (!pkg.empty()) full.remove_prefix(pkg.size() + 1);
  std::string out(dir);
  out += '.';
  for (char c : full) out += c == '.' ? '_' : c;
  return out;
}

}  // namespace chatlane::proto

namespace kit {

template <class T>
requires std::derived_from<T, google::protobuf::Message>
struct TypeName<T> {
  static std::string Get() {
    if constexpr (requires { T::descriptor(); }) {
      return chatlane::proto::GoTypeName(T::descriptor());
    } else {
      return "proto.Message";
    }
  }
};

}  // namespace kit

namespace google::protobuf {

// Found by kit::Sprintf through argument-dependent lookup (Message is a base
// of every generated type).
inline void FormatValue(std::string& out, const Message& msg, bool) { out += msg.ShortDebugString(); }

}  // namespace google::protobuf
