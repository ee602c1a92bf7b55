// The loopback HTTP API: the route table, the bearer check, strict JSON
// request bodies and JSON answers. Every route, status and body is listed
// in http_api.md.
//
// newHTTPHandler returns the handler the HTTPServer calls for every request.
// Routes match on method and path ("{id}" matches one path segment, with
// percent-escapes decoded); an unknown path gets 404, a known path with
// another method 405 with an "Allow" header; GET routes also answer HEAD.
// Every "/v1" route checks "Authorization: Bearer <token>" in constant time
// before it reads anything.
//
// Each resource declares its routes in a file of its own (http_link.cpp,
// http_groups.cpp, http_inbox.cpp, http_send.cpp, http_debug.cpp) on the
// shared shape of http_route.h; the router here runs the steps every route
// shares: the method check, the bearer check, reading and checking the body,
// and writing the answer.
//
// The handler keeps no state of its own and may run on many connections at
// once; the Gateway serialises what it shares.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chatrelay/gateway.h"
#include "chatrelay/jsonout.h"
#include "chatrelay/server.h"

namespace chatrelay {

HTTPHandler newHTTPHandler(std::shared_ptr<Gateway> gateway, std::string token);

// True for the requests the handler answers at once, from memory, so the
// server may answer them on its loop (ServerOptions::on_loop): GET and HEAD
// of "/health" and "/v1/status" (the link's fields, read under locks that
// are never held across a wait). Every other request may wait on the
// network or the disk.
bool AnswersAtOnce(const Request& req);

// True when the request's first "Authorization" value is "Bearer " + token,
// compared in constant time.
bool requireToken(const Request& req, const std::string& token);

// One field of a request body. A key goes to the field whose name it is
// exactly or, failing that, to the one it names without regard to letter
// case (strict_json::KeyFolds); keys are taken in order, so a later key for
// a field replaces the earlier value, and a null leaves the field as it is.
// A null element of a list is an element.
struct BodyField {
  enum Kind { kText, kTextList, kObjectList };
  BodyField(std::string_view field_name, Kind field_kind = kText, std::vector<std::string_view> list_members = {},
            size_t list_max = 0)
      : name(field_name), kind(field_kind), members(std::move(list_members)), max_items(list_max) {}

  std::string_view name;
  Kind kind = kText;
  // kObjectList: the text members of each object.
  std::vector<std::string_view> members;
  // Lists: when not 0, the most elements the route accepts. Elements past
  // one more than that are checked and dropped, so the route still sees an
  // over-long list without holding all of it.
  size_t max_items = 0;
};

// The body a route reads: one JSON object (or null) with only the given
// fields, within the body's first `limit` bytes. Bodies are flat: nothing
// nests deeper than a list of objects of texts.
struct BodySpec {
  size_t limit = 0;
  std::vector<BodyField> fields;
};

// Reads the first `limit` bytes of the body (the rest stays unread) and
// one JSON value from them, checked against `spec` while it is read, so a
// body that does not fit is refused at the first value that does not (its
// memory stays within a small multiple of its size). Returns the object
// (an empty one for null). In a body of 8 MiB or more, a text field whose
// value is one run of at least 1 MiB of base64 characters is not passed
// through the JSON parser: it becomes the field's value in the body's own
// buffer, and the pages of the body already read are handed back as the
// parse goes. Errors: "corpo vazio" for a body empty or blank as far as it
// is read, "JSON inválido" for everything else (a value the limit cuts
// off, a byte-order mark before the value). Whatever follows the first
// value is not looked at.
kit::Result<nlohmann::json> readJSONLimit(Request& req, const BodySpec& spec);

// An answer: the JSON text of `value` and a newline, with the content type
// "application/json; charset=utf-8" and "Cache-Control: no-store".
void writeJSON(Response& res, int status, const OrderedJson& value);
// The same answer from `text`, the JSON text and newline writeJSON writes
// for a value.
void WriteJSONText(Response& res, int status, const std::string& text);

inline constexpr size_t kMiB = 1 << 20;

}  // namespace chatrelay
