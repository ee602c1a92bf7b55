#include "chatrelay/http.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <sstream>
#include <string_view>
#include <vector>

#include "chatrelay/strict_json.h"
#include "kit/encoding.h"

namespace chatrelay {

namespace {

namespace http = boost::beast::http;

inline const kit::Error errEmptyBody = kit::NewError("corpo vazio");
inline const kit::Error errBadJSON = kit::NewError("JSON inválido");

ojson ErrorBody(std::string_view text) {
  ojson j = ojson::object();
  j["error"] = std::string(text);
  return j;
}

ojson OK() {
  ojson j = ojson::object();
  j["ok"] = true;
  return j;
}

// Decodes %XX escapes of one path segment; false for a broken escape.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

using RouteFn = std::function<void(Request&, Response&, const std::string& id)>;

struct Route {
  std::string method;
  std::string pattern;
  bool needs_token;
  RouteFn fn;
};

// Matches `path` against `pattern`; a "{id}" segment fills `id`.
bool Match(std::string_view pattern, std::string_view path, std::string& id) {
  auto ps = Segments(pattern);
  auto xs = Segments(path);
  if (ps.size() != xs.size()) return false;
  for (size_t i = 0; i < ps.size(); i++) {
    if (ps[i] == "{id}") {
      if (xs[i].empty() || !Unescape(xs[i], id)) return false;
    } else if (ps[i] != xs[i]) {
      return false;
    }
  }
  return true;
}

kit::Result<nlohmann::json> ReadRecord(Request& req, size_t limit, const std::vector<std::string_view>& fields) {
  auto j = TRY(readJSONLimit(req, limit));
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object() || !strict_json::OnlyKnownKeys(j, fields)) return errBadJSON;
  return j;
}

// Reads typed fields; a wrong type is "JSON inválido".
template <class F>
kit::Error Fill(F&& fill) {
  try {
    fill();
    return kit::Error();
  } catch (const std::exception&) {
    return errBadJSON;
  }
}

// Standard base64 with required padding; CR and LF are skipped.
kit::Result<std::string> DecodeFile(const std::string& text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  return kit::Base64Decode(clean, kit::Base64::kStd);
}

ojson GroupList(const std::vector<Group>& groups) {
  ojson list = ojson::array();
  for (const Group& g : groups) list.push_back(GroupJSON(g));
  return list;
}

}  // namespace

bool requireToken(const Request& req, const std::string& token) {
  std::string_view got;
  if (req.headers != nullptr) {
    auto it = req.headers->find(http::field::authorization);
    if (it != req.headers->end()) got = it->value();
  }
  const std::string want = "Bearer " + token;
  if (got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

kit::Result<nlohmann::json> readJSONLimit(Request& req, size_t limit) {
  auto body = req.ReadBody(limit);
  if (!body.ok()) return errBadJSON;
  const std::string& text = *body;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return errEmptyBody;
  std::istringstream in(text);
  nlohmann::json j;
  try {
    // Reads the first value only; whatever follows it is not looked at.
    in >> j;
  } catch (const std::exception&) {
    return errBadJSON;
  }
  return j;
}

void writeJSON(Response& res, int status, const ojson& value) {
  res.status = status;
  res.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  res.headers.emplace_back("Cache-Control", "no-store");
  res.body = EncodeJSON(value);
  res.body += '\n';
}

HTTPHandler newHTTPHandler(std::shared_ptr<Gateway> gw, std::string token) {
  auto routes = std::make_shared<std::vector<Route>>();
  auto add = [&](std::string method, std::string pattern, bool needs_token, RouteFn fn) {
    routes->push_back(Route{std::move(method), std::move(pattern), needs_token, std::move(fn)});
  };

  add("GET", "/health", false, [](Request&, Response& res, const std::string&) { writeJSON(res, 200, OK()); });

  add("GET", "/v1/status", true,
      [gw](Request&, Response& res, const std::string&) { writeJSON(res, 200, StatusJSON(gw->GetStatus())); });

  add("GET", "/v1/debug/events", true, [gw](Request&, Response& res, const std::string&) {
    auto events = gw->MessageEvents();
    ojson j = ojson::object();
    if (events.empty()) {
      j["events"] = nullptr;
    } else {
      ojson list = ojson::array();
      for (const MessageDebug& d : events) list.push_back(MessageDebugJSON(d));
      j["events"] = std::move(list);
    }
    writeJSON(res, 200, j);
  });

  add("POST", "/v1/pair", true, [gw](Request&, Response& res, const std::string&) {
    auto status = gw->Pair();
    if (!status.ok()) return writeJSON(res, 502, ErrorBody(status.error().text()));
    writeJSON(res, 200, StatusJSON(*status));
  });

  add("DELETE", "/v1/pair", true, [gw](Request&, Response& res, const std::string&) {
    if (kit::Error err = gw->Disconnect()) return writeJSON(res, 502, ErrorBody(err.text()));
    writeJSON(res, 200, OK());
  });

  add("GET", "/v1/groups", true, [gw](Request&, Response& res, const std::string&) {
    auto groups = gw->Groups();
    ojson j = ojson::object();
    if (!groups.ok()) {
      if (!kit::Is(groups.error(), errNotConnected)) return writeJSON(res, 502, ErrorBody(groups.error().text()));
      j["groups"] = ojson::array();
    } else {
      j["groups"] = GroupList(*groups);
    }
    writeJSON(res, 200, j);
  });

  add("PUT", "/v1/groups", true, [gw](Request& req, Response& res, const std::string&) {
    auto body = ReadRecord(req, kMiB, {"allowed"});
    if (!body.ok()) return writeJSON(res, 400, ErrorBody(body.error().text()));
    std::vector<std::string> allowed;
    if (kit::Error err = Fill([&] { strict_json::ReadTextList(*body, "allowed", allowed); })) {
      return writeJSON(res, 400, ErrorBody(err.text()));
    }
    if (allowed.size() > 500) return writeJSON(res, 400, ErrorBody("lista de grupos muito grande"));
    if (kit::Error err = gw->SetAllowedGroups(allowed)) return writeJSON(res, 400, ErrorBody(err.text()));
    auto groups = gw->Groups();
    ojson j = ojson::object();
    if (!groups.ok()) {
      if (!kit::Is(groups.error(), errNotConnected)) return writeJSON(res, 502, ErrorBody(groups.error().text()));
      j["groups"] = nullptr;
    } else {
      j["groups"] = GroupList(*groups);
    }
    writeJSON(res, 200, j);
  });

  add("GET", "/v1/chats", true, [gw](Request&, Response& res, const std::string&) {
    auto chats = gw->Chats();
    if (!chats.ok()) return writeJSON(res, 502, ErrorBody(chats.error().text()));
    ojson j = ojson::object();
    j["chats"] = GroupList(*chats);
    writeJSON(res, 200, j);
  });

  add("POST", "/v1/inbox/claim", true, [gw](Request&, Response& res, const std::string&) {
    ojson list = ojson::array();
    for (const InboxItem& item : gw->Claim()) list.push_back(InboxItemJSON(item));
    ojson j = ojson::object();
    j["messages"] = std::move(list);
    writeJSON(res, 200, j);
  });

  add("POST", "/v1/inbox/{id}/release", true, [gw](Request&, Response& res, const std::string& id) {
    gw->Release(id);
    writeJSON(res, 200, OK());
  });

  add("POST", "/v1/approvals", true, [gw](Request& req, Response& res, const std::string&) {
    auto body = ReadRecord(req, kMiB, {"id", "chatId", "title", "body", "approveLabel", "denyLabel", "approverId"});
    if (!body.ok()) return writeJSON(res, 400, ErrorBody(body.error().text()));
    std::string id, chat, title, text, approve, deny, approver;
    if (kit::Error err = Fill([&] {
          strict_json::ReadText(*body, "id", id);
          strict_json::ReadText(*body, "chatId", chat);
          strict_json::ReadText(*body, "title", title);
          strict_json::ReadText(*body, "body", text);
          strict_json::ReadText(*body, "approveLabel", approve);
          strict_json::ReadText(*body, "denyLabel", deny);
          strict_json::ReadText(*body, "approverId", approver);
        })) {
      return writeJSON(res, 400, ErrorBody(err.text()));
    }
    if (text.size() > 4000) return writeJSON(res, 400, ErrorBody("texto da aprovação muito grande"));
    auto sent = gw->SendApproval(id, chat, title, text, approve, deny, approver);
    if (!sent.ok()) return writeJSON(res, 502, ErrorBody(sent.error().text()));
    ojson j = ojson::object();
    j["messageId"] = *sent;
    writeJSON(res, 200, j);
  });

  add("POST", "/v1/media", true, [gw](Request& req, Response& res, const std::string&) {
    auto body = ReadRecord(req, 64 * kMiB, {"chatId", "fileName", "mimeType", "dataBase64", "caption"});
    if (!body.ok()) return writeJSON(res, 400, ErrorBody(body.error().text()));
    std::string chat, name, mime, data64, caption;
    if (kit::Error err = Fill([&] {
          strict_json::ReadText(*body, "chatId", chat);
          strict_json::ReadText(*body, "fileName", name);
          strict_json::ReadText(*body, "mimeType", mime);
          strict_json::ReadText(*body, "dataBase64", data64);
          strict_json::ReadText(*body, "caption", caption);
        })) {
      return writeJSON(res, 400, ErrorBody(err.text()));
    }
    auto data = DecodeFile(data64);
    data64.clear();
    if (!data.ok()) return writeJSON(res, 400, ErrorBody("arquivo em base64 inválido"));
    auto sent = gw->SendMedia(chat, name, mime, caption, *data);
    if (!sent.ok()) return writeJSON(res, 502, ErrorBody(sent.error().text()));
    ojson j = ojson::object();
    j["messageId"] = *sent;
    writeJSON(res, 200, j);
  });

  add("POST", "/v1/buttons", true, [gw](Request& req, Response& res, const std::string&) {
    auto body = ReadRecord(req, kMiB, {"chatId", "text", "buttons"});
    if (!body.ok()) return writeJSON(res, 400, ErrorBody(body.error().text()));
    std::string chat, text;
    std::vector<Button> buttons;
    if (kit::Error err = Fill([&] {
          strict_json::ReadText(*body, "chatId", chat);
          strict_json::ReadText(*body, "text", text);
          const nlohmann::json* list = strict_json::Find(*body, "buttons");
          if (list == nullptr || list->is_null()) return;
          if (!list->is_array()) throw std::invalid_argument("buttons");
          for (const auto& b : *list) {
            Button button;
            if (!b.is_null()) {
              if (!b.is_object() || !strict_json::OnlyKnownKeys(b, {"id", "label"})) {
                throw std::invalid_argument("button");
              }
              strict_json::ReadText(b, "id", button.ID);
              strict_json::ReadText(b, "label", button.Label);
            }
            buttons.push_back(std::move(button));
          }
        })) {
      return writeJSON(res, 400, ErrorBody(err.text()));
    }
    auto sent = gw->SendButtons(chat, text, buttons, false);
    if (!sent.ok()) return writeJSON(res, 502, ErrorBody(sent.error().text()));
    ojson j = ojson::object();
    j["messageId"] = *sent;
    writeJSON(res, 200, j);
  });

  add("POST", "/v1/inbox/{id}/reply", true, [gw](Request& req, Response& res, const std::string& id) {
    auto body = ReadRecord(req, kMiB, {"text"});
    if (!body.ok()) return writeJSON(res, 400, ErrorBody(body.error().text()));
    std::string text;
    if (kit::Error err = Fill([&] { strict_json::ReadText(*body, "text", text); })) {
      return writeJSON(res, 400, ErrorBody(err.text()));
    }
    if (kit::Error err = gw->Reply(id, text)) return writeJSON(res, 502, ErrorBody(err.text()));
    writeJSON(res, 200, OK());
  });

  add("POST", "/v1/send", true, [gw](Request& req, Response& res, const std::string&) {
    auto body = ReadRecord(req, kMiB, {"chatId", "text"});
    if (!body.ok()) return writeJSON(res, 400, ErrorBody(body.error().text()));
    std::string chat, text;
    if (kit::Error err = Fill([&] {
          strict_json::ReadText(*body, "chatId", chat);
          strict_json::ReadText(*body, "text", text);
        })) {
      return writeJSON(res, 400, ErrorBody(err.text()));
    }
    if (kit::Error err = gw->Send(chat, text)) return writeJSON(res, 502, ErrorBody(err.text()));
    writeJSON(res, 200, OK());
  });

  return [routes, token = std::move(token)](Request& req, Response& res) {
    std::vector<std::string> allow;
    std::string id;
    for (const Route& r : *routes) {
      if (!Match(r.pattern, req.path, id)) continue;
      bool method_ok = r.method == req.method || (r.method == "GET" && req.method == "HEAD");
      if (!method_ok) {
        allow.push_back(r.method);
        if (r.method == "GET") allow.push_back("HEAD");
        continue;
      }
      if (r.needs_token && !requireToken(req, token)) return writeJSON(res, 401, ErrorBody("unauthorized"));
      r.fn(req, res, id);
      return;
    }
    res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (!allow.empty()) {
      std::sort(allow.begin(), allow.end());
      std::string list;
      for (const std::string& m : allow) list += (list.empty() ? "" : ", ") + m;
      res.status = 405;
      res.headers.emplace_back("Allow", list);
      res.body = "Method Not Allowed\n";
      return;
    }
    res.status = 404;
    res.body = "404 page not found\n";
  };
}

}  // namespace chatrelay
