// Encoding, decoding, copying and naming of schema messages.
//
// protobuf's release build does not check required fields when it encodes,
// and its checked decoder logs to stderr; every encode and decode of a
// schema message goes through these functions instead, which enforce the
// required fields in both directions and name the missing one in the error.
//
// Thread-safe: the functions keep no state. A message must not be changed by
// one task while another reads it.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <concepts>
#include <memory>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/result.h"

namespace chatlane::proto {

// The bytes are not a valid encoding of the message.
inline const kit::Error ErrInvalidEncoding = kit::NewError("proto: cannot parse invalid wire-format data");
// A required field is absent somewhere in the message tree. The wrapping
// error names the missing fields by their paths ("key", "conversations[0].ID").
inline const kit::Error ErrRequiredFieldMissing = kit::NewError("proto: required field not set");

// The wire bytes of `msg`; fails with ErrRequiredFieldMissing (wrapped) when a
// required field is absent anywhere inside it, without encoding anything.
kit::Result<std::string> Marshal(const google::protobuf::Message& msg);

// Decodes `data` into `target`, after clearing it. Fails with
// ErrInvalidEncoding for malformed bytes and with ErrRequiredFieldMissing
// (wrapped) when a required field is absent; `target` is then partly filled
// and must not be used. Unknown fields and undeclared enum numbers are kept.
kit::Error Unmarshal(std::string_view data, google::protobuf::Message* target);

// Decodes `data` as a new message of type T.
template <class T>
requires std::derived_from<T, google::protobuf::Message> kit::Result<std::unique_ptr<T>> Unmarshal(
    std::string_view data) {
  auto msg = std::make_unique<T>();
  if (kit::Error err = Unmarshal(data, msg.get())) return err;
  return msg;
}

// A deep copy: the copy shares nothing with `msg`, unknown fields included.
template <class T>
requires std::derived_from<T, google::protobuf::Message> std::unique_ptr<T> Clone(const T& msg) {
  auto copy = std::make_unique<T>();
  copy->CopyFrom(msg);
  return copy;
}

// A deep copy of a message known only by its base type.
std::unique_ptr<google::protobuf::Message> CloneMessage(const google::protobuf::Message& msg);

// The one-line text form, for logs: `remoteJID: "x" fromMe: true`.
std::string TextForm(const google::protobuf::Message& msg);

// The schema name of the message's type without its package ("ImageMessage",
// "ExternalBlobReference"), and with it ("WAWebProtobufsE2E.ImageMessage").
std::string_view SchemaName(const google::protobuf::Message& msg);
std::string_view FullSchemaName(const google::protobuf::Message& msg);

}  // namespace chatlane::proto
