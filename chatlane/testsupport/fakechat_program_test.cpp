// The fakechat program's command channel: accounts, devices and groups set
// on standard input, two bare peers routed through it, and the journal's
// waits answered on standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/rawpeer.h"
#include "kit/encoding.h"
#include "chatlane/testsupport/piped_child.h"
#include "kit/testing/deadline.h"

namespace chatlane::testsupport {
namespace {

using binary::Node;
using binary::Nodes;

// The program, started with pipes for its standard input and output.
struct Child : PipedChild {
  // One command and its answer.
  nlohmann::json Call(const kit::Context& ctx, const nlohmann::json& cmd) {
    // The newline goes out in the same write as the command, since the program acts only on
    // complete lines. A short or failed write returns null, in which "ok" compares unequal to
    // true, so the caller's assertion fails.
    std::string line = cmd.dump() + "\n";
    if (::write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    // One call writes one line and reads one line. This pairs up because the program answers each
    // non-empty line once and in order, so no command may be sent without reading its answer.
    return nlohmann::json::parse(ReadLine(ctx), nullptr, false);
  }
};

TEST(FakeChatProgramTest, CommandsSetTheStateAndWaitOnTheJournal) {
  // One deadline covers the whole test. Three later waits give no "timeout_ms", so each may hold
  // the program for its default 10 s, 30 s together, before it answers with an error.
  kit::Context deadline = kit::testing::Deadline(60 * kit::kSecond);
  Child child;
  ASSERT_TRUE(child.Start(FAKECHAT_PROGRAM));
  // The greeting comes before any answer, so it must be read first, or the first Call would take
  // it for its own reply.
  auto hello = nlohmann::json::parse(child.ReadLine(deadline), nullptr, false);
  ASSERT_TRUE(hello.is_object() && hello["url"].is_string());
  const std::string url = hello["url"];

  const std::string alice = "491700000001", bob = "491700000002";
  // Keeps both halves of each noise key: the public half is registered with the device, and the
  // same pair is used again when the peer connects.
  std::map<std::string, KeyPair> noise;
  for (const auto& user : {alice, bob}) {
    auto a = child.Call(deadline, {{"cmd", "account"}, {"user", user + "@s.whatsapp.net"}});
    ASSERT_EQ(a["ok"], true) << a.dump();
    // A 32-byte public key written in hex has 64 characters.
    EXPECT_EQ(a["account_key"].get<std::string>().size(), 64u);
    noise[user] = NewKeyPair();
    // The private identity key is dropped at once, because nothing in this test signs or decrypts
    // with it.
    auto d = child.Call(deadline, {{"cmd", "device"},
                                   {"jid", user + "@s.whatsapp.net"},
                                   {"identity", kit::HexEncode(NewKeyPair().pub)},
                                   {"noise", kit::HexEncode(noise[user].pub)}});
    ASSERT_EQ(d["ok"], true) << d.dump();
  }
  auto g = child.Call(deadline, {{"cmd", "group"},
                                 {"jid", "120363000000000009@g.us"},
                                 {"subject", "Turma"},
                                 {"members", {alice + "@s.whatsapp.net", bob + "@s.whatsapp.net"}}});
  ASSERT_EQ(g["ok"], true) << g.dump();
  // Bad commands are answered with their error, and the program goes on.
  for (const nlohmann::json& bad :
       {nlohmann::json{{"cmd", "launch"}}, nlohmann::json{{"cmd", "device"}},
        nlohmann::json{{"cmd", "account"}, {"user", "not a jid@x@y"}},
        nlohmann::json{{"cmd", "wait_ack"}, {"to", bob + "@s.whatsapp.net"}, {"id", "none"}, {"timeout_ms", 50}}}) {
    // The four inputs fail at different points: an unknown name, a missing "jid", a JID that does
    // not parse, and a wait that runs out. The 50 ms keeps the last from using the default of 10
    // s.
    auto r = child.Call(deadline, bad);
    EXPECT_TRUE(r.is_object() && r.contains("error")) << bad.dump() << " -> " << r.dump();
  }

  // Connects a user and reads the success node, so the login is complete when the peer is
  // returned. The checks are EXPECT because ASSERT needs a function that returns nothing.
  auto connect = [&](const std::string& user) {
    auto p = RawPeer::Connect(deadline, url, types::JID{user, 0, 0, 0, "s.whatsapp.net"}, noise[user]);
    EXPECT_TRUE(p.ok()) << p.error().text();
    auto first = (*p)->Next(deadline);
    EXPECT_TRUE(first.ok() && first->Tag.view() == "success");
    return std::move(*p);
  };
  auto a = connect(alice);
  auto b = connect(bob);
  const types::JID bob_jid{bob, 0, 0, 0, "s.whatsapp.net"};
  // The recipient's device is named in the participants list, with its own "enc" child. Its
  // payload is the single byte "x", not real ciphertext, so only routing is tested.
  Node msg{
      "message",
      {{"id", "P1"}, {"type", "text"}, {"to", bob_jid}},
      Nodes{Node{"participants",
                 {},
                 Nodes{Node{"to",
                            {{"jid", bob_jid}},
                            Nodes{Node{"enc", {{"v", "2"}, {"type", "msg"}}, binary::Bytes{binary::Str("x")}}}}}}}};
  ASSERT_FALSE(a->Send(deadline, msg));
  // Waiting on the journal replaces a sleep: the answer comes once the entry is found or the time
  // is up.
  auto delivered = child.Call(deadline, {{"cmd", "wait_delivered"}, {"to", bob + "@s.whatsapp.net"}, {"id", "P1"}});
  ASSERT_EQ(delivered["ok"], true) << delivered.dump();
  EXPECT_EQ(delivered["entry"]["kind"], "delivered");
  EXPECT_EQ(delivered["entry"]["from"], alice + "@s.whatsapp.net");
  // The ack goes back to the sender, so this wait names alice, while the delivery wait named bob.
  auto acked = child.Call(deadline, {{"cmd", "wait_ack"}, {"to", alice + "@s.whatsapp.net"}, {"id", "P1"}});
  EXPECT_EQ(acked["ok"], true) << acked.dump();
  // The receipt carries no type, which matches the empty type the program uses when "wait_receipt"
  // names none.
  ASSERT_FALSE(
      b->Send(deadline, Node{"receipt", {{"id", "P1"}, {"to", types::JID{alice, 0, 0, 0, "s.whatsapp.net"}}}, {}}));
  auto receipt = child.Call(deadline, {{"cmd", "wait_receipt"}, {"to", alice + "@s.whatsapp.net"}, {"id", "P1"}});
  EXPECT_EQ(receipt["ok"], true) << receipt.dump();
  auto journal = child.Call(deadline, {{"cmd", "journal"}});
  ASSERT_TRUE(journal["journal"].is_array()) << journal.dump();
  uint64_t seq = 0;
  // Sequence numbers must run 1, 2, 3 and so on, so a gap, a repeat or a wrong order fails here.
  for (const auto& e : journal["journal"]) EXPECT_EQ(e["seq"].get<uint64_t>(), ++seq);
  EXPECT_GE(seq, 5u);

  ::close(child.in);
  // Closing the pipe ends the program's read loop, and it then exits with 0 unless writing an
  // answer failed. The -1 marks the descriptor as gone, since the system may hand its number out
  // again.
  child.in = -1;
  EXPECT_EQ(child.Wait(deadline), 0);
}

}  // namespace
}  // namespace chatlane::testsupport
