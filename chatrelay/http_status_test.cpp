// The status route's answer follows every field of the link's status: the
// route keeps the text of its last answer on each thread, and a status that
// differs in any field gets its own. And the router, over a real loopback
// server: which targets reach which route, and bodies at their limit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chatrelay/gateway.h"
#include "chatrelay/http.h"
#include "chatrelay/server.h"
#include "chatrelay/testing/fake_link.h"
#include "chatrelay/testing/raw_conn.h"
#include "kit/testing/temp_dir.h"

namespace chatrelay {
namespace {

using chatlane::types::JID;
using testing::FakeClient;

class StatusRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GatewayOptions o;
    o.data_dir = dir_.path();
    o.clock = std::make_shared<kit::FakeClock>();
    o.make_client = [this](const kit::Context&, const auto&, const auto&) -> kit::Result<std::shared_ptr<LinkClient>> {
      auto c = std::make_shared<FakeClient>();
      if (!client_) client_ = c;
      return std::shared_ptr<LinkClient>(c);
    };
    auto g = Gateway::NewGateway(std::move(o));
    ASSERT_TRUE(g.ok()) << g.error().text();
    gw_ = *g;
    ASSERT_TRUE(client_);
    headers_.set(boost::beast::http::field::authorization, "Bearer tok");
  }
  void TearDown() override {
    if (gw_) gw_->Close();
  }
  // GET (or HEAD) /v1/status through the route table.
  Response Get(const HTTPHandler& handler, const std::string& method = "GET") {
    Request req;
    req.method = method;
    req.target = req.path = "/v1/status";
    req.headers = &headers_;
    req.ReadBody = [](size_t) -> kit::Result<std::string> { return std::string(); };
    Response res;
    handler(req, res);
    return res;
  }
  // The answer's body as the status read now gives it, made afresh.
  std::string Want() { return EncodeJSON(StatusJSON(gw_->GetStatus())) + "\n"; }

  kit::testing::TempDir dir_;
  std::shared_ptr<Gateway> gw_;
  std::shared_ptr<FakeClient> client_;
  boost::beast::http::fields headers_;
};

TEST_F(StatusRouteTest, TheAnswerFollowsEveryChangeOfTheStatus) {
  HTTPHandler handler = newHTTPHandler(gw_, "tok");
  auto set = [&](const std::function<void(FakeClient&)>& change) {
    std::lock_guard<std::mutex> lk(client_->m);
    change(*client_);
  };
  struct Step {
    std::string name;
    std::function<void(FakeClient&)> change;
  } steps[] = {
      {"unlinked", [](FakeClient&) {}},
      {"linked",
       [](FakeClient& c) {
         c.jid = JID{"5511999", 0, 3, 0, "s.whatsapp.net"};
       }},
      {"connected", [](FakeClient& c) { c.connected = true; }},
      {"named", [](FakeClient& c) { c.push_name = "Ana"; }},
      {"renamed, same length", [](FakeClient& c) { c.push_name = "Bia"; }},
      {"a name with escapes", [](FakeClient& c) { c.push_name = "<Ana & \xe2\x80\xa8\xff>"; }},
      {"another device",
       [](FakeClient& c) {
         c.jid = JID{"5511999", 0, 4, 0, "s.whatsapp.net"};
       }},
      {"disconnected", [](FakeClient& c) { c.connected = false; }},
      {"unnamed", [](FakeClient& c) { c.push_name.clear(); }},
      {"unlinked again", [](FakeClient& c) { c.jid = JID(); }},
  };
  std::string last;
  for (const Step& step : steps) {
    set(step.change);
    const std::string want = Want();
    EXPECT_NE(want, last) << step.name;
    // The same status twice, then HEAD, then again.
    for (const char* method : {"GET", "GET", "HEAD", "GET"}) {
      Response res = Get(handler, method);
      EXPECT_EQ(res.status, 200) << step.name;
      EXPECT_EQ(res.body, want) << step.name << " " << method;
    }
    // Another thread keeps its own last answer and reads the same.
    std::thread([&] { EXPECT_EQ(Get(handler).body, want) << step.name; }).join();
    last = want;
  }
}

TEST_F(StatusRouteTest, AnswersOfManyThreadsAtOnceFollowTheStatus) {
  HTTPHandler handler = newHTTPHandler(gw_, "tok");
  const std::string unlinked = Want();
  {
    std::lock_guard<std::mutex> lk(client_->m);
    client_->jid = JID{"5511999", 0, 3, 0, "s.whatsapp.net"};
    client_->connected = true;
  }
  const std::string linked = Want();
  std::atomic<bool> flipping{true};
  std::vector<std::thread> readers;
  std::atomic<int> odd{0};
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (flipping) {
        std::string body = Get(handler).body;
        if (body != unlinked && body != linked) odd++;
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    std::lock_guard<std::mutex> lk(client_->m);
    client_->jid = i % 2 == 0 ? JID() : JID{"5511999", 0, 3, 0, "s.whatsapp.net"};
  }
  flipping = false;
  for (auto& r : readers) r.join();
  EXPECT_EQ(odd, 0);
  // Once the status holds still, every thread answers it.
  const std::string now = Want();
  for (int t = 0; t < 4; t++) std::thread([&] { EXPECT_EQ(Get(handler).body, now); }).join();
}

// The route table behind a real server; the inbox starts with one item
// whose ID holds a "/".
class RouterTest : public StatusRouteTest {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() + "/state.json") << R"({"allowedGroups":null,"inbox":[{"id":"a/b",)"
                                               << R"("chatId":"1@g.us","chatName":"G","text":"oi","isGroup":true,)"
                                               << R"("createdAt":"2026-01-01T00:00:00Z",)"
                                               << R"("claimedUntil":"0001-01-01T00:00:00Z"}]})";
    StatusRouteTest::SetUp();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<HTTPServer>(newHTTPHandler(gw_, "tok"));
    ASSERT_FALSE(server_->Listen({boost::asio::ip::address_v4::loopback(), 0}));
    port_ = server_->LocalEndpoint().port();
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Close();
      if (serving_.joinable()) serving_.join();
      server_->Wait();
    }
    StatusRouteTest::TearDown();
  }
  // The head of a request with the token, up to its blank line.
  static std::string Head(const std::string& line, const std::string& more = "") {
    return line + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\n" + more + "\r\n";
  }
  // The status line and body of the answer to `line` (closing).
  std::string Ask(const std::string& line, const std::string& body = "") {
    std::string got = testing::Exchange(
        port_, Head(line, "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") + body);
    size_t end = got.find("\r\n");
    size_t blank = got.find("\r\n\r\n");
    if (end == std::string::npos || blank == std::string::npos) return got;
    return got.substr(0, end) + " " + got.substr(blank + 4);
  }

  std::unique_ptr<HTTPServer> server_;
  std::thread serving_;
  uint16_t port_ = 0;
};

// A target reaches a route when its path (without the query), segment by
// segment with the escapes decoded, is the route's; anything else is the
// router's 404, and a known path with another method its 405.
TEST_F(RouterTest, APathIsMatchedSegmentBySegmentWithItsEscapesDecoded) {
  const std::string status = "HTTP/1.1 200 OK " + Want();
  const std::string missing = "HTTP/1.1 404 Not Found 404 page not found\n";
  struct Case {
    std::string line, want;
  } cases[] = {
      {"GET /v1/status", status},
      {"GET /v1/status?", status},
      {"GET /v1/status?a=%zz&b=/../", status},
      {"GET /v1/%73tatus", status},
      {"GET /%76%31/%53%54%41%54%55%53", missing},  // escapes decode, letter case stays
      {"GET /%76%31/status", status},
      {"GET /heal%74h", "HTTP/1.1 200 OK {\"ok\":true}\n"},
      {"GET /v1/status/", missing},
      {"GET /v1//status", missing},
      {"GET //v1/status", missing},
      {"GET /v1/status//", missing},
      {"GET /v1/./status", missing},
      {"GET /v1/x/../status", missing},
      {"GET /v1/status/.", missing},
      {"GET /v1%2Fstatus", missing},
      {"GET /v1%2fstatus", missing},
      {"GET /v1/%zzstatus", missing},
      {"GET /v1/status%", missing},
      {"GET /v1/status%2", missing},
      {"GET /v1/status%00", missing},
      {"GET /v1/status#x", missing},
      {"GET /", missing},
      {"GET /V1/status", missing},
      {"POST /v1/inbox/./release", missing},
      {"POST /v1/inbox/../release", missing},
      {"POST /v1/inbox//release", missing},
      {"POST /v1/inbox/a/b/release", missing},
      {"POST /v1/inbox/%2E%2E/release", "HTTP/1.1 200 OK {\"ok\":true}\n"},  // an ID, as escaped
      {"POST /v1/inbox/%zz/release", missing},
      {"POST /v1/inbox/x/release?y=1", "HTTP/1.1 200 OK {\"ok\":true}\n"},
      {"POST /v1/inbox/%63laim", "HTTP/1.1 200 OK {\"messages\":[]}\n"},  // nothing claimed yet below
  };
  // The item waits unclaimed: the last case would claim it, so it is
  // claimed first.
  ASSERT_NE(Ask("POST /v1/inbox/claim").find("\"id\":\"a/b\""), std::string::npos);
  for (const auto& c : cases) EXPECT_EQ(Ask(c.line), c.want) << c.line;

  // The router's 405, with the path's methods, for any other method.
  struct NotAllowed {
    std::string line, allow;
  } others[] = {
      {"PUT /v1/%70air", "DELETE, POST"},     {"OPTIONS /v1/send", "POST"}, {"OPTIONS /health", "GET, HEAD"},
      {"BREW /health?x", "GET, HEAD"},        {"get /health", "GET, HEAD"}, {"PATCH /v1/inbox/a%2Fb/release", "POST"},
      {"TRACE /v1/groups", "GET, HEAD, PUT"},
  };
  for (const auto& c : others) {
    std::string got = testing::Exchange(port_, Head(c.line, "Connection: close\r\n"));
    EXPECT_EQ(got.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << c.line << ": " << got;
    EXPECT_NE(got.find("\r\nAllow: " + c.allow + "\r\n"), std::string::npos) << c.line << ": " << got;
    EXPECT_NE(got.find("\r\n\r\nMethod Not Allowed\n"), std::string::npos) << c.line << ": " << got;
  }
}

// "{id}" is its segment decoded: "a%2Fb" is the ID "a/b".
TEST_F(RouterTest, AnEscapedIDIsItsSegmentDecoded) {
  const std::string claimed = Ask("POST /v1/inbox/claim");
  ASSERT_NE(claimed.find("\"id\":\"a/b\""), std::string::npos) << claimed;
  EXPECT_EQ(Ask("POST /v1/inbox/claim"), "HTTP/1.1 200 OK {\"messages\":[]}\n");
  // Released under its decoded ID, the item can be claimed again.
  EXPECT_EQ(Ask("POST /v1/inbox/a%2Fb/release"), "HTTP/1.1 200 OK {\"ok\":true}\n");
  EXPECT_NE(Ask("POST /v1/inbox/claim").find("\"id\":\"a/b\""), std::string::npos);
  EXPECT_EQ(Ask("POST /v1/inbox/%61%2f%62/release"), "HTTP/1.1 200 OK {\"ok\":true}\n");
  EXPECT_NE(Ask("POST /v1/inbox/claim").find("\"id\":\"a/b\""), std::string::npos);
}

// A body of exactly the route's limit is read like any shorter one (and its
// connection kept), sent with a length or in chunks; a byte more is cut
// off by the limit, refused, and its connection closed.
TEST_F(RouterTest, ABodyOfTheLimitIsTakenAndOneByteMoreRefused) {
  // A text that fills the body, or a short one and blanks after it.
  const std::string open = R"({"chatId":"1@g.us","text":")";
  const std::string shorter = R"({"chatId":"1@g.us","text":"oi"})";
  auto body_of = [&](size_t size, bool blanks) {
    if (blanks) return shorter + std::string(size - shorter.size(), ' ');
    return open + std::string(size - open.size() - 2, 'a') + "\"}";
  };
  // In chunks of 64 KiB, the last chunk sent apart.
  auto chunked = [](const std::string& body) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += 64 << 10) {
      std::string part = body.substr(at, 64 << 10);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", part.size());
      out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out;
  };
  const std::string sent = "HTTP/1.1 502 Bad Gateway";
  const std::string refused = "HTTP/1.1 400 Bad Request";
  // The gateway's check of the text (or its link) answers a body it read.
  const std::string too_long = R"({"error":"a mensagem excede o limite do WhatsApp"})";
  const std::string unlinked = R"({"error":"whatsapp não está conectado"})";
  struct Case {
    std::string name;
    size_t size;
    bool blanks, chunks;
    std::string status, body;
    bool kept;
  } cases[] = {
      {"a length of the limit", kMiB, false, false, sent, too_long, true},
      {"chunks of the limit", kMiB, false, true, sent, too_long, true},
      {"a length a byte past", kMiB + 1, false, false, refused, R"({"error":"JSON inválido"})", false},
      {"chunks a byte past", kMiB + 1, false, true, refused, R"({"error":"JSON inválido"})", false},
      // The value ends within the limit: it counts, but the rest is unread.
      {"blanks to the limit", kMiB, true, true, sent, unlinked, true},
      {"blanks a byte past", kMiB + 1, true, true, sent, unlinked, false},
  };
  for (const auto& c : cases) {
    const std::string body = body_of(c.size, c.blanks);
    ASSERT_EQ(body.size(), c.size);
    testing::RawConn conn(port_);
    if (c.chunks) {
      conn.Send(Head("POST /v1/send", "Transfer-Encoding: chunked\r\n") + chunked(body));
      conn.Send("0\r\n\r\n");
    } else {
      conn.Send(Head("POST /v1/send", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
    }
    std::string got = conn.ReadUntil("}\n");
    EXPECT_EQ(got.rfind(c.status + "\r\n", 0), 0u) << c.name << ": " << got.substr(0, 200);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.body + "\n") << c.name;
    EXPECT_EQ(got.find("Connection: close") == std::string::npos, c.kept) << c.name << ": " << got.substr(0, 200);
    conn.Send(Head("GET /health", "Connection: close\r\n"));
    EXPECT_EQ(conn.ReadAll().find("HTTP/1.1 200 OK") != std::string::npos, c.kept) << c.name;
  }
}

}  // namespace
}  // namespace chatrelay
