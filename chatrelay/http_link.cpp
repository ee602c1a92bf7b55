// The link's routes: the health check, the link status, pairing and
// unlinking.
#include "chatrelay/http_route.h"

namespace chatrelay {

void AddLinkRoutes(std::vector<Route>& routes, const std::shared_ptr<Gateway>& gw) {
  routes.push_back({"GET", "/health", /*needs_token=*/false, std::nullopt, [](Call&) { return OKTrue(); }});

  routes.push_back({"GET", "/v1/status", true, std::nullopt, [gw](Call&) { return OK(StatusJSON(gw->GetStatus())); }});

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
