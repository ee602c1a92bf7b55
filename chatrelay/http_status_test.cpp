// The status route's answer follows every field of the link's status: the
// route keeps the text of its last answer on each thread, and a status that
// differs in any field gets its own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chatrelay/gateway.h"
#include "chatrelay/http.h"
#include "chatrelay/testing/fake_link.h"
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

}  // namespace
}  // namespace chatrelay
