// Test helpers for the client's queries: a paired device in a real
// session.db, a client on a FakeClock with the in-memory connection, and
// the service's side of an info query (take the sent IQ, answer it by id).
//
// Header only; tests link chatlane_core_testing, chatlane_sqlstore and
// kit_testing.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "chatlane/client/client.h"
#include "chatlane/proto/waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/client_peer.h"
#include "chatlane/testsupport/fixture.h"
#include "kit/testing/temp_dir.h"

namespace chatlane::testsupport {

// A verified-name certificate for `name` as the service sends it in a
// "verified_name" element: serialised, with details (serial 7) and a
// signature of placeholder bytes.
inline std::string VerifiedNameCertificate(const std::string& name) {
  WAWebProtobufsVnameCert::VerifiedNameCertificate_Details d;
  d.set_verifiedname(name);
  d.set_serial(7);
  WAWebProtobufsVnameCert::VerifiedNameCertificate c;
  c.set_details(d.SerializeAsString());
  c.set_signature(std::string(64, 's'));
  return c.SerializeAsString();
}

// A reply of type "result" to the sent query `sent`.
inline binary::Node ResultIQ(const binary::Node& sent, binary::Nodes children = {}) {
  return binary::Node{"iq", {{"id", NodeID(sent)}, {"type", "result"}, {"from", ServerJID}}, std::move(children)};
}

// An error reply with the service's code and text.
inline binary::Node ErrorIQ(const binary::Node& sent, int code, const std::string& text) {
  return binary::Node{"iq",
                      {{"id", NodeID(sent)}, {"type", "error"}, {"from", ServerJID}},
                      binary::Nodes{binary::Node{"error", {{"code", std::to_string(code)}, {"text", text}}, {}}}};
}

// A paired device saved in a fresh session.db and a logged-in client on
// the in-memory connection.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<kit::testing::TempDir>("chatlane-queries");
    auto c = sqlstore::Container::New(kit::Background(), dir_->File("session.db"), nullptr);
    ASSERT_TRUE(c.ok()) << c.error().text();
    container_ = *c;
    device_ = container_->NewDevice();
    device_->ID = *types::ParseJID("5511987654321:7@s.whatsapp.net");
    device_->LID = *types::ParseJID("184628364829374:7@lid");
    device_->Account.emplace();
    device_->Account->set_details("details");
    device_->Account->set_accountsignature(std::string(64, 'a'));
    device_->Account->set_accountsignaturekey(std::string(32, 'k'));
    device_->Account->set_devicesignature(std::string(64, 'd'));
    device_->PushName = "Me";
    ASSERT_FALSE(device_->Save(kit::Background()));
    f_ = std::make_unique<ClientFixture>(device_, std::make_shared<kit::ReplayRandom>(std::string("\x01\x02", 2)));
    sock_ = f_->Login();
  }
  void TearDown() override {
    sock_.reset();
    f_.reset();
    device_.reset();
    container_.reset();
    dir_.reset();
  }

  Client& cli() { return *f_->cli; }
  queries::Tokens& tctokens() { return ClientTestPeer(cli()).tokens(); }

  // Runs `fn` on a thread of the test, as an application call would.
  template <class F>
  auto Start(F fn) {
    return std::async(std::launch::async, std::move(fn));
  }

  // The next stanza the client sent.
  binary::Node Sent() {
    auto n = sock_->NextNode(Deadline());
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().text());
    return n.ok() ? *n : binary::Node{};
  }

  // Takes the next query, checks its text form when `want` is not empty,
  // and answers it with `reply(sent)`.
  binary::Node Answer(const std::function<binary::Node(const binary::Node&)>& reply, const std::string& want = "") {
    binary::Node sent = Sent();
    if (!want.empty()) {
      EXPECT_EQ(sent.String(), want);
    }
    sock_->DeliverNode(reply(sent));
    return sent;
  }

  std::unique_ptr<kit::testing::TempDir> dir_;
  std::shared_ptr<sqlstore::Container> container_;
  std::shared_ptr<store::Device> device_;
  std::unique_ptr<ClientFixture> f_;
  std::shared_ptr<MemorySocket> sock_;
};

}  // namespace chatlane::testsupport
