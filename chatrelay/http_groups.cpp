// The group routes: the account's groups with their allowed flag, the
// allowed list, and the allowed groups as chats.
#include "chatrelay/http_route.h"
#include "chatrelay/strict_json.h"

namespace chatrelay {

namespace {

// Turns the gateway's group lists into JSON answers. Reading and setting the allowed groups both
// end in GroupsAnswer, which picks between the list, the caller's value for an unlinked account
// and a 502; the chats route builds its answer itself. Each handler shares ownership of the
// gateway, which so lives as long as the routes.
OrderedJson GroupList(const std::vector<Group>& groups) {
  OrderedJson list = OrderedJson::array();
  for (const Group& g : groups) list.push_back(GroupJSON(g));
  return list;
}

// {"groups": the list}; without a linked account {"groups": unlinked};
// another error is 502.
Answer GroupsAnswer(const kit::Result<std::vector<Group>>& groups, OrderedJson unlinked) {
  OrderedJson j = OrderedJson::object();
  if (!groups.ok()) {
    if (!kit::Is(groups.error(), errNotConnected)) return Failure(502, groups.error());
    j["groups"] = std::move(unlinked);
  } else {
    j["groups"] = GroupList(*groups);
  }
  return OK(std::move(j));
}

}  // namespace

void AddGroupRoutes(std::vector<Route>& routes, const std::shared_ptr<Gateway>& gw) {
  routes.push_back({"GET", "/v1/groups", true, std::nullopt,
                    [gw](Call&) { return GroupsAnswer(gw->Groups(), OrderedJson::array()); }});

  routes.push_back({"PUT", "/v1/groups", true,
                    BodySpec{kMaxAllowedGroupsText, {{"allowed", BodyField::kTextList, {}, kMaxAllowedGroups}}},
                    [gw](Call& call) {
                      std::vector<std::string> allowed;
                      strict_json::ReadTextList(call.body, "allowed", allowed);
                      // A list of exactly kMaxAllowedGroups passes; one more is refused before the
                      // gateway is asked to change anything.
                      if (allowed.size() > kMaxAllowedGroups) return Failure(400, "lista de grupos muito grande");
                      if (kit::Error err = gw->SetAllowedGroups(allowed)) return Failure(400, err);
                      // Read only after the change. A 502 here does not undo the list just set,
                      // and without a linked account "groups" is null, where GET gives [].
                      return GroupsAnswer(gw->Groups(), nullptr);
                    }});

  routes.push_back({"GET", "/v1/chats", true, std::nullopt, [gw](Call&) {
                      auto chats = gw->Chats();
                      // An unlinked account gets no exception here: errNotConnected is a 502 too.
                      if (!chats.ok()) return Failure(502, chats.error());
                      OrderedJson j = OrderedJson::object();
                      j["chats"] = GroupList(*chats);
                      return OK(std::move(j));
                    }});
}

}  // namespace chatrelay
