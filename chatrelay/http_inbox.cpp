// The inbox routes: claim, release and reply.
#include "chatrelay/http_route.h"

namespace chatrelay {

// Lets a client work through waiting messages: claim hands items out, and their ids then go in the
// path to give one back or answer it.
void AddInboxRoutes(std::vector<Route>& routes, const std::shared_ptr<Gateway>& gw) {
  routes.push_back({"POST", "/v1/inbox/claim", true, std::nullopt, [gw](Call&) {
                      // An array from the start, so with nothing to claim "messages" is [] and not
                      // null.
                      OrderedJson list = OrderedJson::array();
                      for (const InboxItem& item : gw->Claim()) list.push_back(InboxItemJSON(item));
                      OrderedJson j = OrderedJson::object();
                      j["messages"] = std::move(list);
                      return OK(std::move(j));
                    }});

  routes.push_back({"POST", "/v1/inbox/{id}/release", true, std::nullopt, [gw](Call& call) {
                      // No outcome is checked: an id not in the inbox is answered {"ok":true} too.
                      gw->Release(call.id);
                      return OKTrue();
                    }});

  routes.push_back({"POST", "/v1/inbox/{id}/reply", true, BodySpec{kMiB, {{"text"}}}, [gw](Call& call) {
                      if (kit::Error err = gw->Reply(call.id, TakeText(call.body, "text"))) return Failure(502, err);
                      return OKTrue();
                    }});
}

}  // namespace chatrelay
