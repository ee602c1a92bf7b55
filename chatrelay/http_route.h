// The shape every route of the HTTP API shares (see http.h): a route
// declares its method, path, whether it needs the token and the body it
// reads; its handler gets the checked body and returns the answer. The
// router does the rest the same way for every route.
//
// Stateless declarations; a route's handler may run on many connections at
// once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chatrelay/gateway.h"
#include "chatrelay/http.h"
#include "chatrelay/jsonout.h"

namespace chatrelay {

// What a handler gets: the path's "{id}" (decoded) and, for a route with a
// body, the checked body object (fields of the declared kinds, or null).
struct Call {
  const std::string& id;
  nlohmann::json& body;
  // For a route that reads its body itself (Route::body_read_by_handler):
  // reads and checks the body into `body`; the error is the text of the
  // 400 answer.
  std::function<kit::Error()> read_body;
};

// What a handler answers: a status and a JSON body, as a value or, when
// the route keeps the text it made for an earlier answer, as that text.
struct Answer {
  int status = 200;
  OrderedJson body;
  // When set, the body's compact JSON text and its newline (what
  // writeJSON writes for `body`); `body` is then not used.
  std::shared_ptr<const std::string> text;
};

struct Route {
  std::string method;
  std::string pattern;
  bool needs_token = true;
  // Routes without a body never read it.
  std::optional<BodySpec> body;
  std::function<Answer(Call&)> serve;
  // The handler reads the body (Call::read_body) instead of the router
  // before it: the media route first waits for its place among the sends
  // allowed at once, so a waiting request holds none of its body.
  bool body_read_by_handler = false;
};

// 200 with `body`.
Answer OK(OrderedJson body);
// 200 {"ok":true}.
Answer OKTrue();
// `status` {"error": text}.
Answer Failure(int status, std::string_view text);
// `status` {"error": the error's text}.
Answer Failure(int status, const kit::Error& err);

// A text field of a checked body ("" when absent or null); the text is
// moved out of the body.
std::string TakeText(nlohmann::json& body, std::string_view field);

// The routes of each resource, in http_<resource>.cpp.
void AddLinkRoutes(std::vector<Route>& routes, const std::shared_ptr<Gateway>& gw);
void AddGroupRoutes(std::vector<Route>& routes, const std::shared_ptr<Gateway>& gw);
void AddInboxRoutes(std::vector<Route>& routes, const std::shared_ptr<Gateway>& gw);
void AddSendRoutes(std::vector<Route>& routes, const std::shared_ptr<Gateway>& gw);
void AddDebugRoutes(std::vector<Route>& routes, const std::shared_ptr<Gateway>& gw);

}  // namespace chatrelay
