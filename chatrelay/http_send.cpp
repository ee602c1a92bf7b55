// The sending routes: texts, quick-reply buttons, documents and approval
// requests.
#include <algorithm>

#include "chatrelay/http_route.h"
#include "chatrelay/strict_json.h"
#include "kit/encoding.h"

namespace chatrelay {

namespace {

constexpr size_t kMaxApprovalText = 4000;
// SendButtons takes 1 to 3 buttons and refuses a longer list by its count.
constexpr size_t kMaxButtons = 3;

// Standard base64 with required padding; CR and LF are skipped. The bytes
// replace the text in its own buffer.
kit::Error DecodeFile(std::string& text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }), text.end());
  return kit::Base64DecodeInPlace(text, kit::Base64::kStd);
}

Answer MessageID(const kit::Result<std::string>& sent) {
  if (!sent.ok()) return Failure(502, sent.error());
  OrderedJson j = OrderedJson::object();
  j["messageId"] = *sent;
  return OK(std::move(j));
}

}  // namespace

void AddSendRoutes(std::vector<Route>& routes, const std::shared_ptr<Gateway>& gw) {
  routes.push_back(
      {"POST", "/v1/approvals", true,
       BodySpec{kMiB, {{"id"}, {"chatId"}, {"title"}, {"body"}, {"approveLabel"}, {"denyLabel"}, {"approverId"}}},
       [gw](Call& call) {
         std::string text = TakeText(call.body, "body");
         if (text.size() > kMaxApprovalText) return Failure(400, "texto da aprovação muito grande");
         return MessageID(gw->SendApproval(TakeText(call.body, "id"), TakeText(call.body, "chatId"),
                                           TakeText(call.body, "title"), text, TakeText(call.body, "approveLabel"),
                                           TakeText(call.body, "denyLabel"), TakeText(call.body, "approverId")));
       }});

  // The file is held once as the request's text and then, in the same
  // buffer, as its bytes and as the encrypted file; the body is read only
  // once the send has its place (the place goes back when the handler
  // returns).
  routes.push_back({"POST", "/v1/media", true,
                    BodySpec{64 * kMiB, {{"chatId"}, {"fileName"}, {"mimeType"}, {"dataBase64"}, {"caption"}}},
                    [gw](Call& call) {
                      auto send = gw->BeginMediaSend();
                      if (!send.ok()) return Failure(kit::Is(send.error(), ErrMediaBusy) ? 503 : 502, send.error());
                      if (kit::Error err = call.read_body()) return Failure(400, err);
                      std::string data = TakeText(call.body, "dataBase64");
                      if (DecodeFile(data)) return Failure(400, "arquivo em base64 inválido");
                      return MessageID(gw->SendMedia(**send, TakeText(call.body, "chatId"),
                                                     TakeText(call.body, "fileName"), TakeText(call.body, "mimeType"),
                                                     TakeText(call.body, "caption"), std::move(data)));
                    },
                    /*body_read_by_handler=*/true});

  routes.push_back(
      {"POST", "/v1/buttons", true,
       BodySpec{kMiB, {{"chatId"}, {"text"}, {"buttons", BodyField::kObjectList, {"id", "label"}, kMaxButtons}}},
       [gw](Call& call) {
         std::vector<Button> buttons;
         if (const nlohmann::json* list = strict_json::Find(call.body, "buttons"); list && list->is_array()) {
           for (const auto& b : *list) {
             Button button;
             strict_json::ReadText(b, "id", button.ID);
             strict_json::ReadText(b, "label", button.Label);
             buttons.push_back(std::move(button));
           }
         }
         return MessageID(gw->SendButtons(TakeText(call.body, "chatId"), TakeText(call.body, "text"), buttons,
                                          /*allow_direct=*/false));
       }});

  routes.push_back({"POST", "/v1/send", true, BodySpec{kMiB, {{"chatId"}, {"text"}}}, [gw](Call& call) {
                      kit::Error err = gw->Send(TakeText(call.body, "chatId"), TakeText(call.body, "text"));
                      if (err) return Failure(502, err);
                      return OKTrue();
                    }});
}

}  // namespace chatrelay
