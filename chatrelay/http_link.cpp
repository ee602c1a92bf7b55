// The link's routes: the health check, the link status, pairing and
// unlinking.
#include <tuple>

#include "chatrelay/http_route.h"

namespace chatrelay {

namespace {

// True when every field of the two is the same. The bindings name every
// field of Status: one added to it stops this from compiling until it is
// compared here too.
bool SameStatus(const Status& a, const Status& b) {
  const auto& [a_linked, a_connected, a_pairing, a_qr, a_jid, a_name, a_error] = a;
  const auto& [b_linked, b_connected, b_pairing, b_qr, b_jid, b_name, b_error] = b;
  return std::tie(a_linked, a_connected, a_pairing, a_qr, a_jid, a_name, a_error) ==
         std::tie(b_linked, b_connected, b_pairing, b_qr, b_jid, b_name, b_error);
}

// The answer's text for the status `s`. The text is made from the Status
// alone, so the text made for an equal Status is the same: each thread
// keeps the last Status it answered and that answer's text, and makes the
// text again only when the Status read now differs from it in any field.
// The Status itself is read afresh for every request.
std::shared_ptr<const std::string> StatusText(const Status& s) {
  struct Last {
    Status shown;
    std::shared_ptr<const std::string> text;
  };
  thread_local Last last;
  if (!last.text || !SameStatus(last.shown, s)) {
    last.text = std::make_shared<const std::string>(EncodeJSON(StatusJSON(s)) + '\n');
    last.shown = s;
  }
  return last.text;
}

}  // namespace

void AddLinkRoutes(std::vector<Route>& routes, const std::shared_ptr<Gateway>& gw) {
  // Always the same answer: its text is made once.
  auto ok_text = std::make_shared<const std::string>(EncodeJSON(OKTrue().body) + '\n');
  routes.push_back({"GET", "/health", /*needs_token=*/false, std::nullopt, [ok_text](Call&) {
                      Answer a;
                      a.text = ok_text;
                      return a;
                    }});

  routes.push_back({"GET", "/v1/status", true, std::nullopt, [gw](Call&) {
                      Answer a;
                      a.text = StatusText(gw->GetStatus());
                      return a;
                    }});

  routes.push_back({"POST", "/v1/pair", true, std::nullopt, [gw](Call&) {
                      auto status = gw->Pair();
                      if (!status.ok()) return Failure(502, status.error());
                      return OK(StatusJSON(*status));
                    }});

  routes.push_back({"DELETE", "/v1/pair", true, std::nullopt, [gw](Call&) {
                      if (kit::Error err = gw->Disconnect()) return Failure(502, err);
                      return OKTrue();
                    }});
}

}  // namespace chatrelay
