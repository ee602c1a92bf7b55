// The message-debug route.
#include "chatrelay/http_route.h"

namespace chatrelay {

// Adds the route that lists the gateway's message events as JSON; its handler captures the shared
// pointer by value, which keeps the gateway alive as long as the route.
void AddDebugRoutes(std::vector<Route>& routes, const std::shared_ptr<Gateway>& gw) {
  routes.push_back({"GET", "/v1/debug/events", true, std::nullopt, [gw](Call&) {
                      auto events = gw->MessageEvents();
                      OrderedJson j = OrderedJson::object();
                      if (events.empty()) {
                        // With no events the answer is {"events":null}, not an empty list.
                        j["events"] = nullptr;
                      } else {
                        OrderedJson list = OrderedJson::array();
                        // The list keeps the order in which MessageEvents returned them.
                        for (const MessageDebug& d : events) list.push_back(MessageDebugJSON(d));
                        j["events"] = std::move(list);
                      }
                      return OK(std::move(j));
                    }});
}

}  // namespace chatrelay
