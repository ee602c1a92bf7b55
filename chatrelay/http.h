// The loopback HTTP API: the route table, the bearer check, strict JSON
// request bodies and JSON answers.
//
// newHTTPHandler returns the handler the HTTPServer calls for every request.
// Routes match on method and path ("{id}" matches one path segment, with
// percent-escapes decoded); an unknown path gets 404, a known path with
// another method 405 with an "Allow" header; GET routes also answer HEAD.
// Every "/v1" route checks "Authorization: Bearer <token>" in constant time
// before it reads anything.
//
// The handler keeps no state of its own and may run on many connections at
// once; the Gateway serialises what it shares.
#pragma once

#include <memory>
#include <string>

#include "chatrelay/gateway.h"
#include "chatrelay/jsonout.h"
#include "chatrelay/server.h"

namespace chatrelay {

HTTPHandler newHTTPHandler(std::shared_ptr<Gateway> gateway, std::string token);

// True when the request's first "Authorization" value is "Bearer " + token,
// compared in constant time.
bool requireToken(const Request& req, const std::string& token);

// Reads one JSON value of at most `limit` bytes from the body. Errors:
// "corpo vazio" for an empty body, "JSON inválido" for everything else.
kit::Result<nlohmann::json> readJSONLimit(Request& req, size_t limit);

// An answer: the JSON text of `value` and a newline, with the content type
// "application/json; charset=utf-8" and "Cache-Control: no-store".
void writeJSON(Response& res, int status, const ojson& value);

inline constexpr size_t kMiB = 1 << 20;

}  // namespace chatrelay
