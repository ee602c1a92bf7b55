// The gateway's messaging against the scripted client: the intake of
// incoming messages and answers, the sends with their checks and limits,
// approvals, typing presence and read reactions, on a real state file in a
// temporary directory and a fake clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "chatrelay/gateway.h"
#include "chatrelay/http.h"
#include "chatrelay/log.h"
#include "chatrelay/testing/fake_link.h"
#include "chatrelay/testing/raw_conn.h"
#include "chatrelay/testing/intake_pause.h"
#include "kit/event.h"
#include "kit/executor.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"

namespace chatrelay {
namespace {

namespace ev = chatlane::events;
using chatlane::types::JID;
using testing::Exchange;
using testing::FakeClient;

const char* const kGroup = "100@g.us";
const char* const kOtherGroup = "200@g.us";
const JID kAccount{"5511999", 0, 3, 0, "s.whatsapp.net"};
const JID kAccountLID{"777", 0, 3, 0, "lid"};
const JID kMember{"5511888", 0, 0, 0, "s.whatsapp.net"};
const JID kStranger{"5511777", 0, 0, 0, "s.whatsapp.net"};
const std::string kEyes = "\xF0\x9F\x91\x80";

// One incoming message event.
struct In {
  std::string id = "M1";
  std::string chat = kGroup;
  JID sender = kMember;
  bool group = true;
  bool from_me = false;
  std::string text = "olá";
  std::string push_name = "Bia";
};

ev::Message MakeMessage(const In& in) {
  ev::Message m;
  m.Info.ID = in.id;
  m.Info.Chat = *chatlane::types::ParseJID(in.chat);
  m.Info.Sender = in.sender;
  m.Info.IsGroup = in.group;
  m.Info.IsFromMe = in.from_me;
  m.Info.PushName = in.push_name;
  m.Info.Timestamp = kit::Time::Unix(1700000000);
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (!in.text.empty()) msg->set_conversation(in.text);
  m.Message = msg;
  return m;
}

// A quick-reply answer: the native-flow response with `params`, and a body.
ev::Message Answer(In in, const std::string& params, const std::string& body = "") {
  in.text.clear();
  ev::Message m = MakeMessage(in);
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  auto* r = msg->mutable_interactiveresponsemessage();
  r->mutable_body()->set_text(body);
  r->mutable_nativeflowresponsemessage()->set_paramsjson(params);
  m.Message = msg;
  return m;
}

using chatrelay::testing::IntakePause;

class MessagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(log_m_);
      log_.emplace_back(l);
    });
    ASSERT_FALSE(saveState(dir_.path(), {kGroup}, {}));
    Start();
  }
  void TearDown() override {
    pause_.Release();
    if (gw_) gw_->Close();
    gw_.reset();
    SetLogSink(nullptr);
  }
  void Start() {
    GatewayOptions o;
    o.data_dir = dir_.path();
    o.clock = clock_;
    o.before_state_write = [this] {
      if (before_write_) before_write_();
    };
    o.before_intake_commit = [this] { pause_.Hook(); };
    o.before_close_wait = [this] {
      if (close_wait_) close_wait_();
    };
    o.make_client = [this](const kit::Context&, const auto&, const auto&) -> kit::Result<std::shared_ptr<LinkClient>> {
      if (before_make_) before_make_();
      if (make_err_) return make_err_;
      auto c = std::make_shared<FakeClient>();
      // Linked until an unlink: the client made after it is a fresh one.
      if (made_++ == 0) {
        c->jid = kAccount;
        c->lid = kAccountLID;
      }
      c->push_name = "Ana";
      c->groups = std::vector<LinkedGroup>{{JID{"100", 0, 0, 0, "g.us"}, "Equipe", 3}};
      client_ = c;
      return std::shared_ptr<LinkClient>(c);
    };
    auto g = Gateway::NewGateway(std::move(o));
    ASSERT_TRUE(g.ok()) << g.error().text();
    gw_ = *g;
    ASSERT_TRUE(Eventually([&] { return client_->IsConnected(); }));
    ASSERT_TRUE(gw_->Groups().ok());
  }
  void Restart() {
    gw_->Close();
    gw_.reset();
    made_ = 0;
    Start();
  }
  bool Emit(const ev::Message& m) { return client_->Emit(ev::MakeEvent(ev::Message(m))); }
  bool Emit(const In& in) { return Emit(MakeMessage(in)); }
  std::vector<InboxItem> Inbox() { return gw_->StateCopy().Inbox; }
  std::vector<InboxItem> OnDisk() { return loadState(dir_.path(), clock_->Now()).Inbox; }
  template <class F>
  bool Eventually(F cond) {
    for (int i = 0; i < 2000; i++) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }
  bool Logged(std::string_view text) { return !LogLines(text).empty(); }
  std::vector<std::string> LogLines(std::string_view text) {
    std::lock_guard<std::mutex> lk(log_m_);
    std::vector<std::string> out;
    for (const auto& l : log_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // A directory in the way of "state.json" makes every write fail.
  void BlockStateFile() {
    std::filesystem::remove_all(dir_.path() + "/state.json");
    std::filesystem::create_directory(dir_.path() + "/state.json");
    std::ofstream(dir_.path() + "/state.json/x") << "x";
  }
  void UnblockStateFile() { std::filesystem::remove_all(dir_.path() + "/state.json"); }
  // The typing loop has sent `n` chat states and waits for its next tick
  // (its deadline and its sleep are the clock's two timers).
  bool Typing(size_t n) {
    return Eventually([&] { return client_->ChatStates().size() == n && clock_->PendingTimers() == 2; });
  }
  size_t Reactions() {
    size_t n = 0;
    for (const auto& s : client_->Sends()) n += s.message.has_reactionmessage() ? 1 : 0;
    return n;
  }

  kit::testing::TempDir dir_;
  std::shared_ptr<kit::FakeClock> clock_ = std::make_shared<kit::FakeClock>();
  std::shared_ptr<Gateway> gw_;
  std::shared_ptr<FakeClient> client_;
  int made_ = 0;
  // Returned by the client factory instead of a client while set.
  kit::Error make_err_;
  // Run by the client factory first, and by Close before it waits for an
  // unlink (set before the gateway's calls that run them).
  std::function<void()> before_make_;
  std::function<void()> close_wait_;
  // Runs at the start of each write of "state.json" (set before the
  // gateway's handlers run).
  std::function<void()> before_write_;
  IntakePause pause_;
  std::mutex log_m_;
  std::vector<std::string> log_;
};

TEST_F(MessagingTest, IntakeFilters) {
  struct Case {
    std::string name;
    std::function<void(In&, ev::Message&)> edit;
    bool want;
  } cases[] = {
      {"allowed group", [](In&, ev::Message&) {}, true},
      {"edit flag", [](In&, ev::Message& m) { m.IsEdit = true; }, false},
      {"edit attribute", [](In&, ev::Message& m) { m.Info.Edit = chatlane::types::EditAttribute{"1"}; }, false},
      {"no text", [](In&, ev::Message& m) { m.Message = std::make_shared<WAWebProtobufsE2E::Message>(); }, false},
      {"no message", [](In&, ev::Message& m) { m.Message = nullptr; }, false},
      {"blank text", [](In&, ev::Message& m) { m.Message = MakeMessage(In{.text = " \n "}).Message; }, false},
      {"65536 bytes", [](In&, ev::Message& m) { m.Message = MakeMessage(In{.text = std::string(65536, 'a')}).Message; },
       true},
      {"65537 bytes", [](In&, ev::Message& m) { m.Message = MakeMessage(In{.text = std::string(65537, 'a')}).Message; },
       false},
      {"empty id", [](In&, ev::Message& m) { m.Info.ID = ""; }, false},
      {"own group message", [](In&, ev::Message& m) { m.Info.IsFromMe = true; }, false},
      {"group not allowed", [](In&, ev::Message& m) { m.Info.Chat = *chatlane::types::ParseJID(kOtherGroup); }, false},
      {"direct message",
       [](In&, ev::Message& m) {
         m.Info.Chat = kStranger;
         m.Info.IsGroup = false;
       },
       false},
      {"own chat",
       [](In&, ev::Message& m) {
         m.Info.Chat = JID{"5511999", 0, 0, 0, "s.whatsapp.net"};
         m.Info.Sender = kAccount;
         m.Info.IsGroup = false;
         m.Info.IsFromMe = true;
       },
       true},
      {"own chat by LID",
       [](In&, ev::Message& m) {
         m.Info.Chat = JID{"777", 0, 0, 0, "lid"};
         m.Info.Sender = kAccountLID;
         m.Info.IsGroup = false;
         m.Info.IsFromMe = true;
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    In in;
    in.id = "C" + std::to_string(++n);
    ev::Message m = MakeMessage(in);
    c.edit(in, m);
    size_t before = Inbox().size();
    EXPECT_TRUE(Emit(m)) << c.name;
    EXPECT_EQ(Inbox().size(), before + (c.want ? 1 : 0)) << c.name;
    auto events = gw_->MessageEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Enqueued, c.want) << c.name;
  }
  // The items as the host sees them, and on disk already.
  auto inbox = OnDisk();
  ASSERT_EQ(inbox.size(), 4u);
  EXPECT_EQ(EncodeJSON(InboxItemJSON(inbox[0])),
            R"({"id":"C1","chatId":"100@g.us","chatName":"Equipe","senderId":"5511888@s.whatsapp.net",)"
            R"("senderName":"Bia","text":"olá","isGroup":true,"createdAt":"2023-11-14T22:13:20Z",)"
            R"("claimedUntil":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(inbox[2].ChatName, "Você");
  EXPECT_TRUE(inbox[2].IsSelf);
  EXPECT_EQ(inbox[2].ChatID, "5511999@s.whatsapp.net");
  EXPECT_EQ(inbox[2].SenderID, "5511999@s.whatsapp.net");
  EXPECT_TRUE(inbox[3].IsSelf);
  EXPECT_EQ(inbox[3].ChatID, "777@lid");
}

TEST_F(MessagingTest, RepeatedIDsAreTakenOnceForADay) {
  EXPECT_TRUE(Emit(In{.id = "D1"}));
  EXPECT_TRUE(Emit(In{.id = "D1"}));
  EXPECT_EQ(Inbox().size(), 1u);
  auto events = gw_->MessageEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].Enqueued);
  EXPECT_FALSE(events[1].Enqueued);

  // A message of a group that is not allowed is still seen: allowing the
  // group later does not take its redelivery.
  EXPECT_TRUE(Emit(In{.id = "D2", .chat = kOtherGroup}));
  ASSERT_FALSE(gw_->SetAllowedGroups({kGroup, kOtherGroup}));
  EXPECT_TRUE(Emit(In{.id = "D2", .chat = kOtherGroup}));
  EXPECT_EQ(Inbox().size(), 1u);

  // After 24 hours an ID is forgotten (the first item was replied to).
  ASSERT_FALSE(gw_->Reply("D1", "ok"));
  clock_->Advance(24 * kit::kHour + kit::kSecond);
  EXPECT_TRUE(Emit(In{.id = "D1"}));
  EXPECT_EQ(Inbox().size(), 1u);
}

TEST_F(MessagingTest, QuotedRepliesKeepTheQuoteCutOnCharacterBoundaries) {
  ev::Message m = MakeMessage(In{.id = "Q"});
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  auto* ext = msg->mutable_extendedtextmessage();
  ext->set_text("  resposta  ");
  auto* ctx = ext->mutable_contextinfo();
  ctx->set_stanzaid("ORIG");
  ctx->set_remotejid(std::string(199, 'r') + "é");  // 201 bytes: "é" would be split at 200
  ctx->mutable_quotedmessage()->set_conversation(std::string(3999, 'q') + "ção");
  m.Message = msg;
  EXPECT_TRUE(Emit(m));
  auto inbox = Inbox();
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].Text, "resposta");
  EXPECT_EQ(inbox[0].QuotedID, "ORIG");
  EXPECT_EQ(inbox[0].QuotedSender, std::string(199, 'r'));
  EXPECT_EQ(inbox[0].QuotedText, std::string(3999, 'q'));
  EXPECT_TRUE(gw_->MessageEvents().back().Quoted);
}

TEST(CutUTF8, CutsOnCharacterBoundaries) {
  struct Case {
    std::string in;
    size_t n;
    std::string head, tail;
  } cases[] = {
      {"abc", 5, "abc", "abc"},
      {"abc", 2, "ab", "bc"},
      {"aé", 2, "a", "é"},
      {"éa", 2, "é", "a"},
      {"a\xF0\x9F\x91\x80"
       "b",
       4, "a", "b"},
      {"a\xF0\x9F\x91\x80"
       "b",
       5, "a\xF0\x9F\x91\x80",
       "\xF0\x9F\x91\x80"
       "b"},
      {"", 0, "", ""},
      {"é", 0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutUTF8(c.in, c.n), c.head) << c.in << " " << c.n;
    EXPECT_EQ(CutUTF8Tail(c.in, c.n), c.tail) << c.in << " " << c.n;
  }
}

TEST_F(MessagingTest, EnqueuedMessagesGetTheEyesReaction) {
  EXPECT_TRUE(Emit(In{.id = "R1"}));
  // The own chat by its LID is answered in the phone-number chat.
  EXPECT_TRUE(Emit(In{.id = "R2", .chat = "777@lid", .sender = kAccountLID, .group = false, .from_me = true}));
  ASSERT_TRUE(Eventually([&] { return Reactions() == 2; }));
  std::map<std::string, FakeClient::Sent> by_id;
  for (const auto& s : client_->Sends()) by_id[s.message.reactionmessage().key().id()] = s;
  EXPECT_EQ(by_id["R1"].to.String(), kGroup);
  EXPECT_EQ(by_id["R1"].message.reactionmessage().text(), kEyes);
  EXPECT_EQ(by_id["R1"].message.reactionmessage().key().participant(), "5511888@s.whatsapp.net");
  EXPECT_EQ(by_id["R2"].to.String(), "5511999@s.whatsapp.net");
  // A failed reaction is logged; the item stays.
  {
    std::lock_guard<std::mutex> lk(client_->m);
    client_->send_err = kit::NewError("ack timeout");
  }
  EXPECT_TRUE(Emit(In{.id = "R3"}));
  EXPECT_TRUE(Eventually(
      [&] { return Logged("[chatrelay] não foi possível confirmar a mensagem com reação: ack timeout\n"); }));
  EXPECT_EQ(Inbox().size(), 3u);
}

// Reactions leave one at a time, in intake order, from one task; each has
// 15 s from its message's intake (waiting behind others included), and one
// that waited longer is dropped and logged.
TEST_F(MessagingTest, ReactionsLeaveInOrderEachWithinItsDeadline) {
  auto gate = std::make_shared<kit::Event>();
  std::atomic<int> inside{0}, most{0}, calls{0};
  {
    std::lock_guard<std::mutex> lk(client_->m);
    client_->before_send = [&, gate] {
      const int now = ++inside;
      most = std::max(most.load(), now);
      if (++calls == 1) (void)gate->Wait(kit::Background());  // the first send stalls
      --inside;
    };
  }
  EXPECT_TRUE(Emit(In{.id = "R1"}));
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  EXPECT_TRUE(Emit(In{.id = "R2"}));
  EXPECT_TRUE(Emit(In{.id = "R3"}));
  // All three have waited longer than 15 s since their intake when the
  // stalled send returns: none leaves, and the two that had not started
  // are dropped without a call of the client.
  clock_->Advance(16 * kit::kSecond);
  gate->Set();
  const std::string dropped =
      "[chatrelay] não foi possível confirmar a mensagem com reação: context deadline exceeded\n";
  auto times_logged = [&] { return LogLines(dropped).size(); };
  ASSERT_TRUE(Eventually([&] { return times_logged() == 3; }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(Emit(In{.id = "R4"}));
  ASSERT_TRUE(Eventually([&] { return Reactions() == 1; }));
  std::vector<std::string> ids;
  for (const auto& s : client_->Sends()) ids.push_back(s.message.reactionmessage().key().id());
  EXPECT_EQ(ids, (std::vector<std::string>{"R4"}));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(times_logged(), 3u);
  EXPECT_EQ(Inbox().size(), 4u);
}

// A queued reaction keeps what it needs of its item: items answered (and
// so gone from the inbox) while their reactions wait behind a slow send
// still get theirs, each once, in intake order, with the item's key.
TEST_F(MessagingTest, QueuedReactionsOutliveTheirItems) {
  auto gate = std::make_shared<kit::Event>();
  std::atomic<int> calls{0};
  {
    std::lock_guard<std::mutex> lk(client_->m);
    client_->before_send = [&, gate] {
      if (++calls == 1) (void)gate->Wait(kit::Background());  // the first reaction stalls
    };
  }
  EXPECT_TRUE(Emit(In{.id = "Q1"}));
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  EXPECT_TRUE(Emit(In{.id = "Q2", .text = std::string(60000, 'x')}));
  EXPECT_TRUE(Emit(In{.id = "Q3", .chat = "777@lid", .sender = kAccountLID, .group = false, .from_me = true}));
  ASSERT_EQ(gw_->Claim().size(), 3u);
  ASSERT_FALSE(gw_->Reply("Q2", "feito"));
  ASSERT_FALSE(gw_->Reply("Q3", "feito"));
  ASSERT_EQ(Inbox().size(), 1u);
  gate->Set();
  ASSERT_TRUE(Eventually([&] { return Reactions() == 3; }));
  std::vector<FakeClient::Sent> reactions;
  for (const auto& s : client_->Sends()) {
    if (s.message.has_reactionmessage()) reactions.push_back(s);
  }
  ASSERT_EQ(reactions.size(), 3u);
  EXPECT_EQ(reactions[0].message.reactionmessage().key().id(), "Q1");
  EXPECT_EQ(reactions[1].message.reactionmessage().key().id(), "Q2");
  EXPECT_EQ(reactions[1].to.String(), kGroup);
  EXPECT_EQ(reactions[1].message.reactionmessage().key().participant(), "5511888@s.whatsapp.net");
  EXPECT_EQ(reactions[1].message.reactionmessage().text(), kEyes);
  EXPECT_EQ(reactions[2].message.reactionmessage().key().id(), "Q3");
  EXPECT_EQ(reactions[2].to.String(), "5511999@s.whatsapp.net");
  // Nothing more leaves later.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Reactions(), 3u);
}

TEST_F(MessagingTest, QuickReplyAnswers) {
  struct Case {
    std::string name;
    ev::Message event;
    bool taken;  // an inbox item of the answer
    std::string text;
  } cases[] = {
      {"display text", Answer(In{.id = "B1"}, R"({"id":"b1","display_text":"Sim"})"), true, "Sim"},
      {"body when no display text", Answer(In{.id = "B2"}, R"({"id":"b2"})", "Corpo"), true, "Corpo"},
      {"id when no label", Answer(In{.id = "B3"}, R"({"id":"b3","display_text":""})"), true, "b3"},
      {"group not allowed", Answer(In{.id = "B4", .chat = kOtherGroup}, R"({"id":"b4","display_text":"x"})"), false,
       ""},
      {"direct chat of another user",
       Answer(In{.id = "B5", .chat = "5511777@s.whatsapp.net", .sender = kStranger, .group = false},
              R"({"id":"b5","display_text":"x"})"),
       false, ""},
      {"own chat",
       Answer(In{.id = "B6", .chat = "5511999@s.whatsapp.net", .sender = kAccount, .group = false},
              R"({"id":"b6","display_text":"Eu"})"),
       true, "Eu"},
      {"too deep to read", Answer(In{.id = "B7"}, std::string(100, '[') + std::string(100, ']')), false, ""},
  };
  for (auto& c : cases) {
    size_t before = Inbox().size();
    EXPECT_TRUE(Emit(c.event)) << c.name;
    auto inbox = Inbox();
    ASSERT_EQ(inbox.size(), before + (c.taken ? 1 : 0)) << c.name;
    if (c.taken) {
      EXPECT_EQ(inbox.back().Text, c.text) << c.name;
      EXPECT_EQ(inbox.back().ID, c.event.Info.ID) << c.name;
    }
  }
  EXPECT_EQ(Inbox().back().ChatName, "Você");
  // Answers get no reaction.
  EXPECT_EQ(Reactions(), 0u);

  // The older buttons response; an ID of blanks is not an answer and goes
  // on to the intake as a message (here without text: dropped).
  ev::Message old = MakeMessage(In{.id = "B8"});
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  msg->mutable_buttonsresponsemessage()->set_selectedbuttonid(R"({"id":"b8","display_text":"Dentro"})");
  old.Message = msg;
  EXPECT_TRUE(Emit(old));
  EXPECT_EQ(Inbox().back().Text, "Dentro");
  EXPECT_TRUE(gw_->MessageEvents().back().Enqueued);
  ev::Message blank = old;
  blank.Info.ID = "B9";
  auto blank_msg = std::make_shared<WAWebProtobufsE2E::Message>(*msg);
  blank_msg->mutable_buttonsresponsemessage()->set_selectedbuttonid("   ");
  blank.Message = blank_msg;
  size_t before = Inbox().size();
  EXPECT_TRUE(Emit(blank));
  EXPECT_EQ(Inbox().size(), before);
  EXPECT_FALSE(gw_->MessageEvents().back().Enqueued);

  // A redelivered answer is one item.
  EXPECT_TRUE(Emit(old));
  EXPECT_EQ(Inbox().size(), before);
}

TEST_F(MessagingTest, ApprovalRoundTrip) {
  auto sent = gw_->SendApproval(" A1 ", kGroup, "título", "Posso apagar o ramo?", "", "", "5511888@s.whatsapp.net");
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  auto sends = client_->Sends();
  ASSERT_EQ(sends.size(), 1u);
  const auto& im = sends[0].message.interactivemessage();
  EXPECT_EQ(im.body().text(), "Posso apagar o ramo?");
  EXPECT_EQ(im.footer().text(), "Velmo");
  ASSERT_EQ(im.nativeflowmessage().buttons_size(), 2);
  EXPECT_EQ(im.nativeflowmessage().buttons(0).buttonparamsjson(), R"({"display_text":"Permitir","id":"approve:A1"})");
  EXPECT_EQ(im.nativeflowmessage().buttons(1).buttonparamsjson(), R"({"display_text":"Não permitir","id":"deny:A1"})");

  auto press = [&](std::string id, std::string chat, JID sender, std::string button) {
    return Answer(In{.id = std::move(id), .chat = std::move(chat), .sender = sender},
                  R"({"id":")" + button + R"(","display_text":"Permitir"})");
  };
  // Someone else, another chat: dropped, still handled.
  EXPECT_TRUE(Emit(press("P1", kGroup, kStranger, "approve:A1")));
  EXPECT_TRUE(Emit(press("P2", kOtherGroup, kMember, "approve:A1")));
  EXPECT_TRUE(Inbox().empty());
  EXPECT_TRUE(gw_->MessageEvents().back().Enqueued);
  // The named approver within 2 minutes.
  clock_->Advance(2 * kit::kMinute);
  EXPECT_TRUE(Emit(press("P3", kGroup, JID{"5511888", 0, 5, 0, "s.whatsapp.net"}, "approve:A1")));
  auto inbox = Inbox();
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(
      EncodeJSON(InboxItemJSON(inbox[0])),
      R"({"id":"P3","chatId":"100@g.us","chatName":"Equipe","senderId":"5511888@s.whatsapp.net",)"
      R"("senderName":"Bia","text":"Permitir","isGroup":true,"kind":"approval","approvalId":"A1","approved":true,)"
      R"("createdAt":"2023-11-14T22:13:20Z","claimedUntil":"0001-01-01T00:00:00Z"})");
  // A second press, and the same press delivered again: nothing.
  EXPECT_TRUE(Emit(press("P4", kGroup, kMember, "approve:A1")));
  EXPECT_TRUE(Emit(press("P3", kGroup, kMember, "approve:A1")));
  EXPECT_EQ(Inbox().size(), 1u);

  // Deny, and a late press.
  ASSERT_TRUE(gw_->SendApproval("A2", kGroup, "", "Outra?", "Sim", "Não", "").ok());
  EXPECT_TRUE(Emit(press("P5", kGroup, kStranger, "deny:A2")));
  ASSERT_EQ(Inbox().size(), 2u);
  EXPECT_FALSE(Inbox().back().Approved);
  EXPECT_EQ(EncodeJSON(InboxItemJSON(Inbox().back())).find("approved"), std::string::npos);
  ASSERT_TRUE(gw_->SendApproval("A3", kGroup, "", "Tarde?", "", "", "").ok());
  clock_->Advance(2 * kit::kMinute + kit::kSecond);
  EXPECT_TRUE(Emit(press("P6", kGroup, kMember, "approve:A3")));
  EXPECT_EQ(Inbox().size(), 2u);
  // Replying to an approval item only removes it.
  size_t sends_before = client_->Sends().size();
  EXPECT_FALSE(gw_->Reply("P3", "ok"));
  EXPECT_EQ(Inbox().size(), 1u);
  EXPECT_EQ(client_->Sends().size(), sends_before);
}

TEST_F(MessagingTest, ApprovalsToTheOwnChatAndDirectChats) {
  // Sent to the own chat by LID: goes to the phone-number chat; the answer
  // written there by the account itself (any of its addresses) counts.
  ASSERT_TRUE(gw_->SendApproval("S1", "777@lid", "", "Eu mesmo?", "", "", "777@lid").ok());
  EXPECT_EQ(client_->Sends().back().to.String(), "5511999@s.whatsapp.net");
  EXPECT_TRUE(Emit(Answer(In{.id = "P1", .chat = "5511999@s.whatsapp.net", .sender = kAccount, .group = false},
                          R"({"id":"approve:S1","display_text":"Permitir"})")));
  ASSERT_EQ(Inbox().size(), 1u);
  EXPECT_EQ(Inbox()[0].ApprovalID, "S1");
  // A direct chat of another user takes approvals, not buttons.
  EXPECT_TRUE(gw_->SendApproval("S2", "5511777@s.whatsapp.net", "", "Você?", "", "", "").ok());
  EXPECT_EQ(client_->Sends().back().to.String(), "5511777@s.whatsapp.net");
  EXPECT_EQ(gw_->SendButtons("5511777@s.whatsapp.net", "x", {{"a", "b"}}, false).error().text(),
            "mensagens interativas do agente são enviadas apenas para grupos autorizados");
}

// An answer counts from the sender's alternate address (phone number or
// LID) only where the store maps the sender to that address: another
// person's address claimed beside the sender never matches, as approver or
// as chat.
TEST_F(MessagingTest, ApprovalAnswersFromTheSendersAlternateAddress) {
  const JID member_lid{"888", 0, 0, 0, "lid"};
  const JID stranger_lid{"444", 0, 0, 0, "lid"};
  {
    std::lock_guard<std::mutex> lk(client_->m);
    client_->alternates[kMember.String()] = member_lid;
    client_->alternates[member_lid.String()] = kMember;
  }
  auto press = [&](const std::string& id, const std::string& chat, bool group, const JID& alt,
                   const std::string& button) {
    ev::Message m = Answer(In{.id = id, .chat = chat, .sender = kMember, .group = group},
                           R"({"id":")" + button + R"(","display_text":"Permitir"})");
    m.Info.SenderAlt = alt;
    return m;
  };
  struct Case {
    std::string name, approval, chat, approver;
    JID alt;
    bool counts;
  } cases[] = {
      {"approver by the mapped LID", "L1", kGroup, "888@lid", member_lid, true},
      {"approver by another person's LID", "L2", kGroup, "444@lid", stranger_lid, false},
      {"approver by an LID claimed but not in the store", "L3", kGroup, "888@lid", JID{"889", 0, 0, 0, "lid"}, false},
      {"direct chat by the mapped LID", "L4", "888@lid", "", member_lid, true},
      {"direct chat by another person's LID", "L5", "444@lid", "", stranger_lid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(gw_->SendApproval(c.approval, c.chat, "", "Pode?", "", "", c.approver).ok());
    const bool group = c.chat == kGroup;
    const size_t before = Inbox().size();
    EXPECT_TRUE(
        Emit(press("P" + c.approval, group ? kGroup : kMember.String(), group, c.alt, "approve:" + c.approval)));
    ASSERT_EQ(Inbox().size(), before + (c.counts ? 1 : 0));
    if (c.counts) {
      EXPECT_EQ(Inbox().back().ApprovalID, c.approval);
    }
  }
}

TEST_F(MessagingTest, ApprovalChecks) {
  struct Case {
    std::string name, id, chat, body;
    std::string err;  // empty: sent
  } cases[] = {
      {"empty id", " ", kGroup, "b", "aprovação inválida"},
      {"empty chat", "x", "  ", "b", "aprovação inválida"},
      {"id of 201 bytes", std::string(201, 'i'), kGroup, "b", "aprovação inválida"},
      // The ID travels in "approve:<id>", which is cut at 200 bytes.
      {"id of 193 bytes", std::string(193, 'i'), kGroup, "b", "aprovação inválida"},
      {"id of 192 bytes", std::string(192, 'i'), kGroup, "b", ""},
      // A body the buttons message would cut is refused, not shown in part.
      {"body of 1025 bytes", "x", kGroup, std::string(1025, 'b'), "texto da aprovação muito grande"},
      {"body of 1024 bytes", "x", kGroup, "  " + std::string(1024, 'b') + " ", ""},
      {"empty body", "y", kGroup, " ", "a mensagem está vazia"},
  };
  for (const auto& c : cases) {
    size_t before = client_->Sends().size();
    auto r = gw_->SendApproval(c.id, c.chat, "", c.body, "", "", "");
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.err) << c.name;
    EXPECT_EQ(client_->Sends().size(), before + (c.err.empty() ? 1 : 0)) << c.name;
  }
  // A failed send leaves no pending approval behind.
  {
    std::lock_guard<std::mutex> lk(client_->m);
    client_->send_err = kit::NewError("boom");
  }
  EXPECT_EQ(gw_->SendApproval("F", kGroup, "", "b", "", "", "").error().text(), "boom");
  {
    std::lock_guard<std::mutex> lk(client_->m);
    client_->send_err = kit::Error();
  }
  EXPECT_TRUE(Emit(Answer(In{.id = "PF"}, R"({"id":"approve:F"})")));
  EXPECT_TRUE(Inbox().empty());
}

TEST_F(MessagingTest, SendChecksAndTexts) {
  const std::string direct = "o agente só envia para grupos autorizados; conversas diretas são apenas leitura";
  const std::string not_allowed = "este agente não tem autorização para responder neste grupo";
  struct Case {
    std::string name, chat, text, err;
  } cases[] = {
      {"group", kGroup, " oi ", ""},
      {"65536 bytes", kGroup, std::string(65536, 'a'), ""},
      {"65537 bytes", kGroup, std::string(65537, 'a'), "a mensagem excede o limite do WhatsApp"},
      {"blanks", kGroup, " \t\xC2\xA0", "a mensagem está vazia"},
      {"direct", "5511777@s.whatsapp.net", "oi", direct},
      {"not allowed", kOtherGroup, "oi", not_allowed},
      {"bad JID", "a.b.c@s.whatsapp.net", "oi", "destino inválido: unexpected number of dots in JID"},
  };
  for (const auto& c : cases) {
    size_t before = client_->Sends().size();
    kit::Error err = gw_->Send(c.chat, c.text);
    EXPECT_EQ(err ? err.text() : "", c.err) << c.name;
    EXPECT_EQ(client_->Sends().size(), before + (c.err.empty() ? 1 : 0)) << c.name;
  }
  EXPECT_EQ(client_->Sends()[0].message.conversation(), "oi");
  EXPECT_EQ(client_->Sends()[0].to.String(), kGroup);

  // The echo of a sent message is not taken for 10 minutes.
  std::string sent_id = client_->Sends()[0].id;
  EXPECT_TRUE(Emit(In{.id = sent_id}));
  EXPECT_TRUE(Inbox().empty());
  clock_->Advance(10 * kit::kMinute + kit::kSecond);
  EXPECT_TRUE(Emit(In{.id = client_->Sends()[1].id}));
  EXPECT_EQ(Inbox().size(), 1u);
  // A failed send is returned unchanged and ignores nothing.
  {
    std::lock_guard<std::mutex> lk(client_->m);
    client_->send_err = kit::NewError("context deadline exceeded");
  }
  EXPECT_EQ(gw_->Send(kGroup, "oi").text(), "context deadline exceeded");
}

TEST_F(MessagingTest, ButtonChecksAndLimits) {
  struct Case {
    std::string name, chat, text;
    std::vector<Button> buttons;
    std::string err;
  } cases[] = {
      {"no buttons", kGroup, "t", {}, "envie entre 1 e 3 botões"},
      {"four buttons", kGroup, "t", {{"a", "a"}, {"b", "b"}, {"c", "c"}, {"d", "d"}}, "envie entre 1 e 3 botões"},
      {"blank id", kGroup, "t", {{" ", "a"}}, "todo botão precisa de id e rótulo"},
      {"blank label", kGroup, "t", {{"a", "\n"}}, "todo botão precisa de id e rótulo"},
      {"empty text", kGroup, " ", {{"a", "a"}}, "a mensagem está vazia"},
      {"not allowed", kOtherGroup, "t", {{"a", "a"}}, "este agente não tem autorização para responder neste grupo"},
      {"three", kGroup, "t", {{"a", "A"}, {"b", "B"}, {"c", "C"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = gw_->SendButtons(c.chat, c.text, c.buttons, false);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.err) << c.name;
  }
  // Labels cut at 20 bytes, IDs at 200, the body at 1024, all on character
  // boundaries; "<", ">" and "&" escaped.
  std::string label = std::string(19, 'l') + "é" + "xxxxxxxxx";  // 30 bytes
  std::string id = "<&>" + std::string(196, 'i') + "é";          // 201 bytes
  std::string body = std::string(1023, 'b') + "ç";
  auto r = gw_->SendButtons("777@lid", body, {{id, label}}, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto sent = client_->Sends().back();
  EXPECT_EQ(sent.id, *r);
  EXPECT_EQ(sent.to.String(), "5511999@s.whatsapp.net");  // own chat by LID
  const auto& im = sent.message.interactivemessage();
  EXPECT_EQ(im.body().text(), std::string(1023, 'b'));
  EXPECT_EQ(im.nativeflowmessage().messageversion(), 1);
  EXPECT_EQ(im.nativeflowmessage().buttons(0).name(), "quick_reply");
  EXPECT_EQ(im.nativeflowmessage().buttons(0).buttonparamsjson(), R"({"display_text":")" + std::string(19, 'l') +
                                                                      R"(","id":"\u003c\u0026\u003e)" +
                                                                      std::string(196, 'i') + R"("})");
}

TEST_F(MessagingTest, DocumentsNamesAndChecks) {
  struct Case {
    std::string name, chat, file, mime, caption, data;
    std::string err, want_name, want_mime;
  } cases[] = {
      {"backslashes", kGroup, "C:\\docs\\relatório.pdf", " application/pdf ", " legenda ", "x", "", "relatório.pdf",
       "application/pdf"},
      {"empty name", kGroup, "", "", "", "x", "", "arquivo", "application/octet-stream"},
      {"slash", kGroup, "/", "", "", "x", "", "arquivo", "application/octet-stream"},
      {"trailing slash", kGroup, "a/b/", "", "", "x", "", "b", "application/octet-stream"},
      {"long name keeps its end", kGroup, "é" + std::string(299, 'n'), "", "", "x", "", std::string(240, 'n'),
       "application/octet-stream"},
      {"long name cut on a character", kGroup, std::string(60, 'n') + "é" + std::string(239, 'z'), "", "", "x", "",
       std::string(239, 'z'), "application/octet-stream"},
      {"no bytes", kGroup, "a", "", "", "", "arquivo vazio", "", ""},
      {"too large", kGroup, "a", "", "", std::string((32 << 20) + 1, 'x'), "arquivo maior que 32 MB", "", ""},
      {"direct", "5511777@s.whatsapp.net", "a", "", "", "x", "o agente só envia arquivos para grupos autorizados", "",
       ""},
      {"not allowed", kOtherGroup, "a", "", "", "x", "este agente não tem autorização para responder neste grupo", "",
       ""},
  };
  for (const auto& c : cases) {
    size_t before = client_->Sends().size();
    auto r = gw_->SendMedia(c.chat, c.file, c.mime, c.caption, c.data);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.err) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(client_->Sends().size(), before) << c.name;
      continue;
    }
    const auto doc = client_->Sends().back().message.documentmessage();
    EXPECT_EQ(doc.filename(), c.want_name) << c.name;
    EXPECT_EQ(doc.title(), c.want_name) << c.name;
    EXPECT_EQ(doc.mimetype(), c.want_mime) << c.name;
    EXPECT_EQ(doc.filelength(), c.data.size()) << c.name;
    EXPECT_EQ(doc.directpath(), "/d/1") << c.name;
    EXPECT_TRUE(doc.has_caption()) << c.name;
  }
  EXPECT_EQ(client_->Sends()[0].message.documentmessage().caption(), "legenda");
  // An upload failure is returned unchanged; nothing is sent.
  {
    std::lock_guard<std::mutex> lk(client_->m);
    client_->upload_err = kit::NewError("upload failed");
  }
  size_t before = client_->Sends().size();
  EXPECT_EQ(gw_->SendMedia(kGroup, "a", "", "", "x").error().text(), "upload failed");
  EXPECT_EQ(client_->Sends().size(), before);
}

// At most kMaxMediaSends media sends are under way at once. One more
// waits for a place before it reads its request's body, and goes on when a
// place is given back; when its deadline passes first it answers 503 with
// ErrMediaBusy, its body never read and nothing uploaded.
TEST_F(MessagingTest, MediaSendsWaitForAPlaceBeforeTheirBody) {
  HTTPHandler handler = newHTTPHandler(gw_, "tok");
  boost::beast::http::fields headers;
  headers.set(boost::beast::http::field::authorization, "Bearer tok");
  std::atomic<int> bodies{0};
  auto post = [&](Response& res) {
    Request req;
    req.method = "POST";
    req.target = req.path = "/v1/media";
    req.headers = &headers;
    req.ReadBody = [&](size_t) -> kit::Result<std::string> {
      bodies++;
      return std::string(R"({"chatId":"100@g.us","fileName":"a.txt","dataBase64":"eA=="})");
    };
    handler(req, res);
  };
  std::mutex m;
  std::shared_ptr<kit::Event> gate;
  std::atomic<int> uploading{0}, most{0};
  {
    std::lock_guard<std::mutex> lk(client_->m);
    client_->during_upload = [&](const kit::Context&) {
      int now = ++uploading;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
      std::shared_ptr<kit::Event> g;
      {
        std::lock_guard<std::mutex> lk2(m);
        g = gate;
      }
      (void)g->Wait(kit::Background());
      --uploading;
    };
  }
  const int places = static_cast<int>(kMaxMediaSends);
  for (bool deadline_passes : {false, true}) {
    SCOPED_TRACE(deadline_passes ? "deadline passes" : "a place comes free");
    const size_t timers = clock_->PendingTimers();
    {
      std::lock_guard<std::mutex> lk(m);
      gate = std::make_shared<kit::Event>();
    }
    bodies = 0;
    most = 0;
    const size_t uploads_before = client_->uploads.size();
    std::vector<Response> answers(kMaxMediaSends + 1);
    std::vector<std::thread> requests;
    // An answer is read here only once its thread has joined; before that
    // the threads count the refusals they got.
    std::atomic<int> refused{0};
    for (size_t i = 0; i < answers.size(); i++) {
      requests.emplace_back([&, i] {
        post(answers[i]);
        if (answers[i].status == 503) refused++;
      });
    }
    // Every send has its deadline (a timer); all but one upload.
    ASSERT_TRUE(Eventually([&] { return clock_->PendingTimers() >= timers + answers.size() && uploading == places; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(uploading.load(), places);
    EXPECT_EQ(bodies.load(), places);
    if (deadline_passes) {
      clock_->Advance(120 * kit::kSecond);
      ASSERT_TRUE(Eventually([&] { return refused == 1; }));
      EXPECT_EQ(bodies.load(), places);
    }
    gate->Set();
    for (auto& t : requests) t.join();
    EXPECT_EQ(most.load(), places);
    int ok = 0, busy = 0;
    for (const Response& r : answers) {
      if (r.status == 200) {
        ok++;
        EXPECT_NE(r.body.find(R"("messageId":"SENT)"), std::string::npos) << r.body;
      } else if (r.status == 503) {
        busy++;
        EXPECT_EQ(r.body, R"({"error":"muitos envios de arquivo ao mesmo tempo; tente novamente mais tarde"})"
                          "\n");
      }
    }
    if (!deadline_passes) {
      EXPECT_EQ(ok, places + 1);
      EXPECT_EQ(bodies.load(), places + 1);
      EXPECT_EQ(client_->uploads.size(), uploads_before + answers.size());
    } else {
      // The two that held their places ran out of time as well (their send
      // fails); the one that waited never uploaded.
      EXPECT_EQ(busy, 1);
      EXPECT_EQ(client_->uploads.size(), uploads_before + kMaxMediaSends);
    }
  }
}

TEST_F(MessagingTest, RepliesQuoteTheItemAndStopTyping) {
  EXPECT_TRUE(Emit(In{.id = "T1", .text = std::string(3999, 'q') + "ção"}));
  EXPECT_TRUE(Emit(In{.id = "T2"}));
  ASSERT_TRUE(Eventually([&] { return Reactions() == 2 && clock_->PendingTimers() == 0; }));
  auto claimed = gw_->Claim();
  ASSERT_EQ(claimed.size(), 2u);
  // One loop for the chat: "composing" at once, then every 10 s.
  ASSERT_TRUE(Typing(1));
  EXPECT_EQ(client_->ChatStates()[0].second, "composing");
  clock_->Advance(10 * kit::kSecond);
  ASSERT_TRUE(Typing(2));

  ASSERT_FALSE(gw_->Reply("T1", "  feito  "));
  const auto sent = client_->Sends().back();
  EXPECT_EQ(sent.to.String(), kGroup);
  const auto& ext = sent.message.extendedtextmessage();
  EXPECT_EQ(ext.text(), "feito");
  EXPECT_EQ(ext.contextinfo().stanzaid(), "T1");
  EXPECT_EQ(ext.contextinfo().participant(), "5511888@s.whatsapp.net");
  EXPECT_EQ(ext.contextinfo().remotejid(), kGroup);
  EXPECT_EQ(ext.contextinfo().quotedmessage().conversation(), std::string(3999, 'q'));
  // The reply stops the chat's indicator, although T2 is still claimed.
  ASSERT_TRUE(Eventually([&] { return clock_->PendingTimers() == 0; }));
  auto states = client_->ChatStates();
  EXPECT_EQ(states.back().second, "paused");
  EXPECT_EQ(states.back().first.String(), kGroup);
  EXPECT_EQ(Inbox().size(), 1u);
  // The echo of the reply is not taken.
  EXPECT_TRUE(Emit(In{.id = sent.id}));
  EXPECT_EQ(Inbox().size(), 1u);

  // Reply checks.
  EXPECT_EQ(gw_->Reply("T2", " ").text(), "a mensagem está vazia");
  ASSERT_FALSE(gw_->SetAllowedGroups({}));
  EXPECT_EQ(gw_->Reply("T2", "x").text(), "este agente não tem autorização para responder neste grupo");
  EXPECT_EQ(Inbox().size(), 1u);
  InboxItem direct;
  direct.ID = "X";
  direct.ChatID = "5511777@s.whatsapp.net";
  EXPECT_EQ(gw_->SendReply("x", direct).text(), "resposta com citação só é suportada em grupos");
}

TEST_F(MessagingTest, TypingLapsesAfterTenMinutesAndReleaseStillPauses) {
  EXPECT_TRUE(Emit(In{.id = "L1"}));
  ASSERT_TRUE(Eventually([&] { return Reactions() == 1 && clock_->PendingTimers() == 0; }));
  ASSERT_EQ(gw_->Claim().size(), 1u);
  // "composing" at once and every 10 s: sixty in the loop's 10 minutes
  // (one more when the last tick wins the race with the deadline), then
  // none.
  for (size_t i = 1; i <= 60; i++) {
    ASSERT_TRUE(Typing(i)) << i;
    clock_->Advance(10 * kit::kSecond);
  }
  ASSERT_TRUE(Eventually([&] { return clock_->PendingTimers() == 0; }));
  size_t total = client_->ChatStates().size();
  EXPECT_GE(total, 60u);
  EXPECT_LE(total, 61u);
  // A later claim in the chat does not restart it (the lease ended).
  clock_->Advance(kit::kMinute);
  ASSERT_EQ(gw_->Claim().size(), 1u);
  EXPECT_EQ(client_->ChatStates().size(), total);
  // Release sends "paused" and clears the chat's entry.
  gw_->Release("L1");
  EXPECT_EQ(client_->ChatStates().back().second, "paused");
  ASSERT_EQ(gw_->Claim().size(), 1u);
  ASSERT_TRUE(Eventually([&] { return client_->ChatStates().back().second == "composing"; }));
}

TEST_F(MessagingTest, TypingWhileDisconnectedSendsNothing) {
  EXPECT_TRUE(Emit(In{.id = "N1"}));
  client_->Disconnect();
  ASSERT_EQ(gw_->Claim().size(), 1u);
  EXPECT_EQ(clock_->PendingTimers(), 0u);
  EXPECT_TRUE(client_->ChatStates().empty());
  // Connected again: the next claim starts the loop (no entry was left).
  ASSERT_FALSE(client_->Connect());
  gw_->Release("N1");
  ASSERT_EQ(gw_->Claim().size(), 1u);
  ASSERT_TRUE(Eventually([&] { return client_->ChatStates().back().second == "composing"; }));
}

TEST_F(MessagingTest, AvailableAfterEachLogin) {
  client_->Emit(ev::MakeEvent(ev::Connected{}));
  client_->Emit(ev::MakeEvent(ev::Connected{}));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(client_->m);
    return client_->presences == std::vector<std::string>{"available", "available"};
  }));
}

TEST_F(MessagingTest, ARestartLosesNoItemAndARedeliveryIsNotRepeated) {
  for (int i = 0; i < 5; i++) EXPECT_TRUE(Emit(In{.id = "K" + std::to_string(i)}));
  ASSERT_EQ(gw_->Claim().size(), 5u);
  Restart();
  auto inbox = Inbox();
  ASSERT_EQ(inbox.size(), 5u);
  EXPECT_EQ(inbox[0].ID, "K0");
  // The service delivers again what it saw no receipt for: the items are
  // there once, whatever the lost in-memory tables.
  for (int i = 0; i < 5; i++) EXPECT_TRUE(Emit(In{.id = "K" + std::to_string(i)}));
  EXPECT_EQ(Inbox().size(), 5u);
  EXPECT_TRUE(Emit(In{.id = "K5"}));
  EXPECT_EQ(OnDisk().size(), 6u);
}

// An item that left the inbox stays seen across restarts for its 24 hours:
// the service delivers a message again when its receipt was lost in a
// crash, and the client may hand it over again from its buffer.
TEST_F(MessagingTest, AnItemThatLeftTheInboxIsNotTakenAgainAfterARestart) {
  const In own{.id = "", .chat = "5511999@s.whatsapp.net", .sender = kAccount, .group = false, .from_me = true};
  struct Case {
    std::string name;
    In in;
    // Takes the message in and makes its item leave the inbox.
    std::function<void(const In&)> leave;
  } cases[] = {
      {"replied", In{.id = "L1"}, [&](const In& in) { ASSERT_FALSE(gw_->Reply(in.id, "ok")); }},
      {"replied after a restart", In{.id = "L2"},
       [&](const In& in) {
         Restart();
         ASSERT_FALSE(gw_->Reply(in.id, "ok"));
       }},
      {"own chat, answered",
       [&] {
         In i = own;
         i.id = "L3";
         return i;
       }(),
       [&](const In& in) { ASSERT_FALSE(gw_->Reply(in.id, "ok")); }},
      {"pushed out by the cap", In{.id = "L4"},
       [&](const In&) {
         for (size_t i = 0; i < kInboxLimit; i++) ASSERT_TRUE(Emit(In{.id = "F" + std::to_string(i)}));
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Emit(c.in)) << c.name;
    ASSERT_EQ(Inbox().back().ID, c.in.id) << c.name;
    c.leave(c.in);
    Restart();
    auto has = [&] {
      auto inbox = Inbox();
      return std::any_of(inbox.begin(), inbox.end(), [&](const InboxItem& i) { return i.ID == c.in.id; });
    };
    ASSERT_FALSE(has()) << c.name;
    EXPECT_TRUE(Emit(c.in)) << c.name;
    EXPECT_FALSE(has()) << c.name << ": taken in a second time";
    auto events = gw_->MessageEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_FALSE(events.back().Enqueued) << c.name;
  }
  // The IDs are kept for a day from their intake, then forgotten.
  clock_->Advance(24 * kit::kHour + kit::kSecond);
  Restart();
  EXPECT_TRUE(Emit(In{.id = "L1"}));
  EXPECT_EQ(Inbox().back().ID, "L1");
}

// "seen.list" is written first: while it cannot be written, no state
// without the answered item reaches the disk, and nothing new is recorded
// for an item whose state was never written.
TEST_F(MessagingTest, AnAnsweredItemLeavesTheDiskOnlyOnceItsIDIsRecorded) {
  ASSERT_TRUE(Emit(In{.id = "R1"}));
  ASSERT_TRUE(Emit(In{.id = "R2"}));
  const std::string list = dir_.path() + "/seen.list";
  std::filesystem::remove(list);
  std::filesystem::create_directory(list);
  EXPECT_FALSE(gw_->Reply("R1", "ok"));  // sent; the write after it failed and is logged
  EXPECT_TRUE(Logged("não foi possível salvar o estado"));
  auto disk = OnDisk();
  ASSERT_EQ(disk.size(), 2u);
  EXPECT_EQ(disk[0].ID, "R1");
  std::filesystem::remove_all(list);
  gw_->Release("R2");
  disk = OnDisk();
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_EQ(disk[0].ID, "R2");
  Restart();
  EXPECT_TRUE(Emit(In{.id = "R1"}));
  EXPECT_TRUE(Emit(In{.id = "R2"}));
  ASSERT_EQ(Inbox().size(), 1u);
  // Still in the inbox: not recorded.
  std::ifstream in(list);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" 5231\n"), std::string::npos) << text;  // "R1" in hex
  EXPECT_EQ(text.find(" 5232\n"), std::string::npos) << text;
}

TEST_F(MessagingTest, AFailedStateWriteWithholdsTheReceipt) {
  // A directory in the way of "state.json" makes the write fail.
  std::filesystem::remove(dir_.path() + "/state.json");
  std::filesystem::create_directory(dir_.path() + "/state.json");
  std::ofstream(dir_.path() + "/state.json/x") << "x";
  EXPECT_FALSE(Emit(In{.id = "W1"}));
  EXPECT_TRUE(Logged("não foi possível salvar o estado"));
  // The service delivers it again; the inbox keeps it once, and the
  // receipt is withheld until the item is on disk.
  EXPECT_FALSE(Emit(In{.id = "W1"}));
  std::filesystem::remove_all(dir_.path() + "/state.json");
  EXPECT_TRUE(Emit(In{.id = "W1"}));
  auto disk = OnDisk();
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_EQ(disk[0].ID, "W1");
  // Nothing to write: the receipt goes at once.
  EXPECT_TRUE(Emit(In{.id = "W1"}));
}

// With a receipt ticket (the client's stanza runner hands one out), the
// intake takes it for a message whose item is to be written, and the state
// writer releases it after the write that holds the item: with success
// once the item is on disk, with failure when the write failed (the
// receipt is withheld and the service delivers the message again). A
// message with nothing to write leaves the ticket with the handler's
// answer.
TEST_F(MessagingTest, AReceiptTicketIsReleasedByTheWriteThatHoldsTheItem) {
  using chatlane::types::ReceiptHolds;
  auto emit = [&](const In& in, ReceiptHolds& receipt) {
    return client_->Emit(ev::MakeEvent(MakeMessage(in)), receipt);
  };
  ReceiptHolds left;
  EXPECT_TRUE(emit(In{.id = "T0", .chat = kOtherGroup}, left));
  EXPECT_TRUE(left.empty());

  ReceiptHolds taken;
  EXPECT_TRUE(emit(In{.id = "T1"}, taken));
  ASSERT_FALSE(taken.empty());
  EXPECT_TRUE(taken.Wait(kit::testing::Deadline()));
  auto disk = OnDisk();
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_EQ(disk[0].ID, "T1");

  BlockStateFile();
  ReceiptHolds failed;
  EXPECT_TRUE(emit(In{.id = "T2"}, failed));
  ASSERT_FALSE(failed.empty());
  EXPECT_FALSE(failed.Wait(kit::testing::Deadline()));
  EXPECT_TRUE(failed.Released());
  UnblockStateFile();
  // Delivered again: written now, and released with success.
  ReceiptHolds again;
  EXPECT_TRUE(emit(In{.id = "T2"}, again));
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(again.Wait(kit::testing::Deadline()));
  disk = OnDisk();
  ASSERT_EQ(disk.size(), 2u);
  EXPECT_EQ(disk[1].ID, "T2");
}

// The state writer holds its owner while it writes. A writer that starts
// once the owner's last reference is gone (the gateway being destroyed)
// writes nothing, and the receipts it was handed are withheld when the
// owner closes.
TEST(InboxWriter, AWriterWhoseOwnerIsGoneWritesNothing) {
  kit::Executor tasks;
  for (bool owner_alive : {true, false}) {
    const std::string name = owner_alive ? "owner alive" : "owner gone";
    kit::testing::TempDir dir;
    ASSERT_FALSE(saveState(dir.path(), {kGroup}, {})) << name;
    auto clock = std::make_shared<kit::FakeClock>();
    Inbox inbox(dir.path(), clock, tasks, nullptr);
    inbox.Load();
    // Stands for the gateway, whose reference the writer holds.
    auto owner = std::make_shared<int>(0);
    inbox.SetSelf(std::shared_ptr<Inbox>(owner, &inbox));
    if (!owner_alive) owner.reset();
    InboxItem item;
    item.ID = "M1";
    item.ChatID = kGroup;
    item.IsGroup = true;
    item.Text = "olá";
    ASSERT_TRUE(inbox.OfferMessage(inbox.Epoch(), clock->Now(), item, false, false).taken) << name;
    chatlane::types::ReceiptHolds receipt;
    chatlane::types::ReceiptTicket ticket = receipt.Issue();
    inbox.HoldUntilWritten(std::move(ticket));
    receipt.Settle(ticket);
    ASSERT_FALSE(receipt.empty()) << name;
    tasks.Wait();
    EXPECT_EQ(inbox.Writes(), owner_alive ? 1u : 0u) << name;
    EXPECT_EQ(receipt.Released(), owner_alive) << name;
    inbox.ReleaseHeld();
    EXPECT_EQ(receipt.Wait(kit::testing::Deadline()), owner_alive) << name;
    EXPECT_EQ(loadState(dir.path(), clock->Now()).Inbox.size(), owner_alive ? 1u : 0u) << name;
  }
}

// A write that throws (the hook stands for a throwing file call) releases
// its batch's tickets with failure and does not leave the writer marked
// busy: the next ticket handed over gets a writer and a write of its own.
TEST(InboxWriter, AThrowingWriteLeavesNoWriterBehind) {
  kit::ExecutorOptions quiet;
  quiet.report = [](std::string_view) {};
  kit::Executor tasks(kit::Background(), quiet);
  kit::testing::TempDir dir;
  ASSERT_FALSE(saveState(dir.path(), {kGroup}, {}));
  auto clock = std::make_shared<kit::FakeClock>();
  std::atomic<bool> fail{true};
  Inbox inbox(dir.path(), clock, tasks, [&fail] {
    if (fail.exchange(false)) throw std::runtime_error("disk gone");
  });
  inbox.Load();
  auto owner = std::make_shared<int>(0);
  inbox.SetSelf(std::shared_ptr<Inbox>(owner, &inbox));
  auto hand_over = [&](const std::string& id, chatlane::types::ReceiptHolds& receipt) {
    InboxItem item;
    item.ID = id;
    item.ChatID = kGroup;
    item.IsGroup = true;
    item.Text = "olá";
    ASSERT_TRUE(inbox.OfferMessage(inbox.Epoch(), clock->Now(), item, false, false).taken) << id;
    chatlane::types::ReceiptTicket ticket = receipt.Issue();
    inbox.HoldUntilWritten(std::move(ticket));
    receipt.Settle(ticket);
    ASSERT_FALSE(receipt.empty()) << id;
    tasks.Wait();
  };
  chatlane::types::ReceiptHolds thrown;
  hand_over("M1", thrown);
  EXPECT_TRUE(thrown.Released());
  EXPECT_FALSE(thrown.Succeeded());
  EXPECT_FALSE(inbox.WriterBusy());
  chatlane::types::ReceiptHolds next;
  hand_over("M2", next);
  EXPECT_TRUE(next.Released());
  EXPECT_TRUE(next.Succeeded());
  inbox.ReleaseHeld();
  EXPECT_EQ(loadState(dir.path(), clock->Now()).Inbox.size(), 2u);
}

// Each write of "state.json" is the inbox encoded afresh, byte for byte,
// whichever steps changed it since the last write: items taken in (past the
// cap, so the oldest are dropped), leases taken, ended and cleared, replies
// sent and failed, and several of them between two writes; and items
// sharing an ID (button answers without one, repeats loaded from the file):
// a record taken in for one, the first of two leaving by a reply, an
// approval or the cap. The writer compares only the items whose lease
// changed with its kept records, so a lease it missed, or a record kept
// for another item of the same ID, would leave the file behind the inbox.
TEST(InboxWriter, EveryWriteIsTheInboxEncodedAfresh) {
  kit::testing::TempDir dir;
  ASSERT_FALSE(saveState(dir.path(), {kGroup}, {}));
  auto clock = std::make_shared<kit::FakeClock>();
  kit::Executor tasks;
  Inbox inbox(dir.path(), clock, tasks, nullptr);
  inbox.Load();
  int next_id = 0;
  auto offer = [&](int n) {
    for (int i = 0; i < n; i++) {
      InboxItem item;
      item.ID = "W" + std::to_string(next_id++);
      item.ChatID = kGroup;
      item.IsGroup = true;
      item.Text = "mensagem " + item.ID;
      item.CreatedAt = clock->Now();
      ASSERT_TRUE(inbox.OfferMessage(inbox.Epoch(), clock->Now(), item, false, false).taken) << item.ID;
    }
  };
  // A button answer without an ID: each is taken, all share the ID "".
  auto answer = [&](const char* text) {
    InboxItem item;
    item.ChatID = kGroup;
    item.IsGroup = true;
    item.Text = text;
    item.CreatedAt = clock->Now();
    ASSERT_TRUE(inbox.OfferButtonAnswer(inbox.Epoch(), clock->Now(), item).taken) << text;
  };
  auto id_at = [&](size_t i) { return inbox.Copy().Inbox.at(i).ID; };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"items taken in", [&] { offer(5); }},
      {"two leases", [&] { EXPECT_EQ(inbox.Claim(clock->Now(), kit::kMinute, 2).size(), 2u); }},
      {"a lease cleared", [&] { EXPECT_TRUE(inbox.Release(id_at(0), nullptr)); }},
      {"a failed reply",
       [&] {
         ASSERT_TRUE(inbox.BeginReply(id_at(1)).ok());
         inbox.EndReply(id_at(1), /*sent=*/false);
       }},
      {"a sent reply",
       [&] {
         const std::string id = id_at(2);
         ASSERT_TRUE(inbox.BeginReply(id).ok());
         inbox.EndReply(id, /*sent=*/true);
       }},
      {"leases ended, taken again, one cleared, items taken in",
       [&] {
         EXPECT_FALSE(inbox.Claim(clock->Now(), kit::kMinute, 3).empty());
         clock->Advance(2 * kit::kMinute);
         EXPECT_FALSE(inbox.Claim(clock->Now(), kit::kMinute, 4).empty());
         EXPECT_TRUE(inbox.Release(id_at(3), nullptr));
         offer(2);
       }},
      {"past the cap", [&] { offer(static_cast<int>(kInboxLimit)); }},
      {"leases of the newest", [&] { EXPECT_EQ(inbox.Claim(clock->Now(), kit::kMinute, 5).size(), 5u); }},
      {"a lease cleared and taken again",
       [&] {
         EXPECT_TRUE(inbox.Release(id_at(0), nullptr));
         EXPECT_EQ(inbox.Claim(clock->Now(), 3 * kit::kMinute, 1).size(), 1u);
       }},
      {"two answers without an ID",
       [&] {
         answer("sim");
         answer("n\xC3\xA3o");
       }},
      {"a third answer without an ID", [&] { answer("talvez"); }},
      {"the first without an ID replied to",
       [&] {
         ASSERT_TRUE(inbox.BeginReply("").ok());
         inbox.EndReply("", /*sent=*/true);
       }},
      {"items taken in up to the cap", [&] { offer(static_cast<int>(kInboxLimit) - 2); }},
      {"the first without an ID past the cap", [&] { offer(1); }},
  };
  auto written_is_inbox = [](const std::string& dir_path, Inbox& from, const char* name) {
    std::ifstream in(dir_path + "/state.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const State now = from.Copy();
    EXPECT_EQ(text, EncodeState(now.AllowedGroups, now.Inbox)) << name;
  };
  for (const Step& step : steps) {
    step.change();
    ASSERT_FALSE(inbox.persist()) << step.name;
    written_is_inbox(dir.path(), inbox, step.name);
  }

  // A file holding repeated IDs (written by hand, or answers without an
  // ID): each write after the load, not only the first, is the inbox.
  kit::testing::TempDir loaded_dir;
  std::vector<InboxItem> repeats;
  for (const char* text : {"primeira", "segunda"}) {
    for (const char* id : {"AP1", ""}) {
      InboxItem item;
      item.ID = id;
      item.ChatID = kGroup;
      item.IsGroup = true;
      item.Text = std::string(text) + " " + id;
      if (item.ID == "AP1") {
        item.Kind = "approval";
        item.ApprovalID = "ap1";
      }
      repeats.push_back(item);
    }
  }
  ASSERT_FALSE(saveState(loaded_dir.path(), {kGroup}, repeats));
  Inbox loaded(loaded_dir.path(), clock, tasks, nullptr);
  loaded.Load();
  ASSERT_EQ(loaded.Copy().Inbox.size(), 4u);
  const Step loaded_steps[] = {
      {"loaded", [] {}},
      {"the first approval answered", [&] { ASSERT_TRUE(loaded.BeginReply("AP1").ok()); }},
      {"the first without an ID replied to",
       [&] {
         ASSERT_TRUE(loaded.BeginReply("").ok());
         loaded.EndReply("", /*sent=*/true);
       }},
  };
  for (const Step& step : loaded_steps) {
    step.change();
    ASSERT_FALSE(loaded.persist()) << step.name;
    written_is_inbox(loaded_dir.path(), loaded, step.name);
  }
}

// Messages taken in at the same time share writes of "state.json": the
// handlers that queued behind a write return once a write that holds their
// items is done, and each item is on disk before its handler returns (the
// receipt follows that return).
TEST_F(MessagingTest, ConcurrentIntakeSharesWritesAndEachItemIsOnDiskFirst) {
  constexpr int kQueued = 7;
  kit::Event first_in, release;
  std::atomic<int> writes{0};
  const kit::Context bound = kit::WithTimeout(kit::Background(), 20 * kit::kSecond).first;
  before_write_ = [&] {
    if (writes++ == 0) {
      first_in.Set();
      (void)release.Wait(bound);
    }
  };
  // The file as it is when a handler returns, read without loadState
  // (which would remove the temporary file of a write under way).
  auto on_disk_now = [&](const std::string& id) {
    std::ifstream in(dir_.path() + "/state.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto state = DecodeState(text);
    if (!state.ok()) return false;
    for (const auto& item : state->Inbox) {
      if (item.ID == id) return true;
    }
    return false;
  };
  const uint64_t calls_before = gw_->PersistCalls();
  const uint64_t writes_before = gw_->StateWrites();
  std::vector<std::thread> threads;
  std::vector<int> ok(kQueued + 1, 0);
  auto emit = [&](int i) {
    const std::string id = "C" + std::to_string(i);
    ok[i] = Emit(In{.id = id}) && on_disk_now(id);
  };
  threads.emplace_back(emit, 0);
  ASSERT_FALSE(first_in.Wait(bound));
  for (int i = 1; i <= kQueued; i++) threads.emplace_back(emit, i);
  // Every handler has asked for its write; the first is still held.
  ASSERT_TRUE(Eventually([&] { return gw_->PersistCalls() == calls_before + kQueued + 1; }));
  EXPECT_EQ(writes.load(), 1);
  release.Set();
  for (auto& t : threads) t.join();
  for (int i = 0; i <= kQueued; i++) EXPECT_EQ(ok[i], 1) << "C" << i;
  // The held write copied the state only when it went on, with all eight
  // items: the seven queued behind it found theirs written and wrote
  // nothing.
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(gw_->StateWrites(), writes_before + 1);
  EXPECT_EQ(OnDisk().size(), static_cast<size_t>(kQueued + 1));
  before_write_ = nullptr;
}

// A write that fails covers nobody: a caller queued behind it writes for
// itself and reports its own result, never the failed write's as success.
TEST_F(MessagingTest, CallersBehindAFailedWriteWriteForThemselves) {
  kit::Event first_in, release;
  std::atomic<int> writes{0};
  const kit::Context bound = kit::WithTimeout(kit::Background(), 20 * kit::kSecond).first;
  before_write_ = [&] {
    if (writes++ == 0) {
      first_in.Set();
      (void)release.Wait(bound);
    }
  };
  // A directory in the way of "state.json" makes every write fail.
  std::filesystem::remove(dir_.path() + "/state.json");
  std::filesystem::create_directory(dir_.path() + "/state.json");
  std::ofstream(dir_.path() + "/state.json/x") << "x";
  const uint64_t calls_before = gw_->PersistCalls();
  int first = -1, second = -1;
  std::thread a([&] { first = Emit(In{.id = "F1"}); });
  ASSERT_FALSE(first_in.Wait(bound));
  std::thread b([&] { second = Emit(In{.id = "F2"}); });
  ASSERT_TRUE(Eventually([&] { return gw_->PersistCalls() == calls_before + 2; }));
  release.Set();
  a.join();
  b.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(writes.load(), 2);
  // Once the way is clear, the next message writes both.
  std::filesystem::remove_all(dir_.path() + "/state.json");
  before_write_ = nullptr;
  EXPECT_TRUE(Emit(In{.id = "F3"}));
  EXPECT_EQ(OnDisk().size(), 3u);
}

// Texts whose every character the state file writes as a six-byte escape:
// 43 of them at the intake's limit once filled the file's limit, after
// which no write went through and no receipt left.
TEST_F(MessagingTest, LongTextsOfEscapedCharactersNeverStopTheStateFile) {
  const std::string text(65535, '<');
  for (int i = 0; i < 43; i++) ASSERT_TRUE(Emit(In{.id = "L" + std::to_string(i), .text = text})) << i;
  EXPECT_TRUE(Emit(In{.id = "N1"}));
  auto disk = OnDisk();
  ASSERT_EQ(disk.size(), 44u);
  EXPECT_EQ(disk[0].Text, text);
  EXPECT_EQ(disk.back().ID, "N1");
  EXPECT_FALSE(Logged("não foi possível salvar o estado"));
}

// The largest item the intake's limits allow is taken in; one that the
// state file would have no room for is left out, its receipt sent.
TEST_F(MessagingTest, AnItemTooLargeForTheStateFileIsLeftOut) {
  auto message = [](const std::string& id, const std::string& push_name) {
    ev::Message m = MakeMessage(In{.id = id, .push_name = push_name});
    auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
    auto* ext = msg->mutable_extendedtextmessage();
    ext->set_text(std::string(65536, '<'));
    auto* ctx = ext->mutable_contextinfo();
    ctx->set_stanzaid("ORIG");
    ctx->set_participant(std::string(200, '&'));
    ctx->mutable_quotedmessage()->set_conversation(std::string(4000, '>'));
    m.Message = msg;
    return m;
  };
  EXPECT_TRUE(Emit(message("B1", std::string(1000, '<'))));
  ASSERT_EQ(OnDisk().size(), 1u);
  EXPECT_TRUE(Emit(message("B2", std::string(100000, '<'))));
  EXPECT_EQ(Inbox().size(), 1u);
  EXPECT_FALSE(gw_->MessageEvents().back().Enqueued);
  auto lines = LogLines("deixada de fora");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"B2\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(kGroup), std::string::npos) << lines[0];
  EXPECT_LT(lines[0].size(), 200u) << lines[0];
}

// The inbox keeps the newest 200 items; each item it drops (a claimed one
// too) is told of in a line with its ID and chat, never its text.
TEST_F(MessagingTest, AFullInboxLogsEachItemItDrops) {
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(Emit(In{.id = "P" + std::to_string(i), .text = "segredo " + std::to_string(i)})) << i;
  }
  ASSERT_EQ(gw_->Claim().size(), 5u);
  EXPECT_FALSE(Logged("caixa de entrada cheia"));
  EXPECT_TRUE(Emit(In{.id = "P200", .text = "segredo 200"}));
  EXPECT_TRUE(Emit(In{.id = "P201", .text = "segredo 201"}));
  auto lines = LogLines("caixa de entrada cheia");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[chatrelay] aviso: caixa de entrada cheia (200 itens): o item mais antigo, \"P0\" de 100@g.us, foi "
            "descartado\n");
  EXPECT_NE(lines[1].find("\"P1\" de 100@g.us"), std::string::npos) << lines[1];
  EXPECT_FALSE(Logged("segredo"));
  auto disk = OnDisk();
  ASSERT_EQ(disk.size(), 200u);
  EXPECT_EQ(disk.front().ID, "P2");
  // The host's reply to a dropped item finds nothing.
  EXPECT_TRUE(kit::Is(gw_->Reply("P0", "ok"), ErrNotInInbox));
}

// An ID longer than the inbox routes can carry (their head would be
// answered 431) would make an item that is never answered nor released:
// the message is left out, its receipt sent. The longest ID taken in is
// carried, every byte of it percent-escaped, with the usual headers.
TEST_F(MessagingTest, AnIDNoRouteCanCarryIsReceiptedAndLeftOut) {
  for (size_t n : {kMaxIncomingID + 1, size_t{70000}}) {
    EXPECT_TRUE(Emit(In{.id = std::string(n, 'x')})) << n;
    EXPECT_TRUE(Inbox().empty()) << n;
    EXPECT_FALSE(gw_->MessageEvents().back().Enqueued);
  }
  // The limit http_api.md gives.
  EXPECT_EQ(kMaxIncomingID, 19114u);
  auto lines = LogLines("ID longo demais");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LT(lines[1].size(), 200u) << lines[1];
  EXPECT_NE(lines[1].find("70000 bytes"), std::string::npos) << lines[1];

  const std::string id(kMaxIncomingID, '<');
  ASSERT_TRUE(Emit(In{.id = id}));
  ASSERT_EQ(gw_->Claim().size(), 1u);
  const std::string token(64, 't');
  HTTPServer server(newHTTPHandler(gw_, token));
  ASSERT_FALSE(server.Listen({boost::asio::ip::address_v4::loopback(), 0}));
  std::thread serving([&] { (void)server.Serve(); });
  const uint16_t port = server.LocalEndpoint().port();
  std::string escaped;
  for (size_t i = 0; i < id.size(); i++) escaped += "%3C";
  auto post = [&](const std::string& route, const std::string& body) {
    return Exchange(port, "POST /v1/inbox/" + escaped + "/" + route +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body);
  };
  std::string released = post("release", "");
  EXPECT_EQ(released.rfind("HTTP/1.1 200", 0), 0u) << released.substr(0, 80);
  EXPECT_TRUE(Inbox().at(0).ClaimedUntil.IsZero());
  std::string replied = post("reply", R"({"text":"ok"})");
  EXPECT_EQ(replied.rfind("HTTP/1.1 200", 0), 0u) << replied.substr(0, 80);
  EXPECT_TRUE(Inbox().empty());
  server.Close();
  serving.join();
  server.Wait();
}

// A write that keeps failing is tried again at each delivery and logged
// once for the whole run; the receipts stay withheld until it works.
TEST_F(MessagingTest, AWriteThatKeepsFailingIsLoggedOncePerRun) {
  const std::string failed = "não foi possível salvar o estado";
  BlockStateFile();
  for (int i = 0; i < 3; i++) EXPECT_FALSE(Emit(In{.id = "W" + std::to_string(i)})) << i;
  EXPECT_FALSE(Emit(In{.id = "W0"}));
  EXPECT_EQ(LogLines(failed).size(), 1u);
  UnblockStateFile();
  EXPECT_TRUE(Emit(In{.id = "W0"}));
  EXPECT_EQ(OnDisk().size(), 3u);
  BlockStateFile();
  EXPECT_FALSE(Emit(In{.id = "W3"}));
  EXPECT_FALSE(Emit(In{.id = "W3"}));
  EXPECT_EQ(LogLines(failed).size(), 2u);
  UnblockStateFile();
}

TEST_F(MessagingTest, SendsNeedALinkedClient) {
  ASSERT_FALSE(gw_->Disconnect());
  EXPECT_TRUE(kit::Is(gw_->Send(kGroup, "x"), errNotConnected));
  EXPECT_TRUE(kit::Is(gw_->SendButtons(kGroup, "x", {{"a", "b"}}, false).error(), errNotConnected));
  EXPECT_TRUE(kit::Is(gw_->SendMedia(kGroup, "a", "", "", "x").error(), errNotConnected));
  EXPECT_TRUE(kit::Is(gw_->SendApproval("a", kGroup, "", "x", "", "", "").error(), errNotConnected));
  // Nothing is taken in while unlinked.
  EXPECT_TRUE(Emit(In{.id = "U1"}));
  EXPECT_TRUE(Inbox().empty());
}

// The account pairs `c` (as the phone would): its addresses are the
// account's and it is online.
void PairAsTheAccount(FakeClient& c) {
  std::lock_guard<std::mutex> lk(c.m);
  c.jid = kAccount;
  c.lid = kAccountLID;
  c.connected = true;
}

TEST_F(MessagingTest, AMessageTakenInWhileAnUnlinkRunsIsNotInTheInboxAfterIt) {
  const JID own_chat{"5511999", 0, 0, 0, "s.whatsapp.net"};
  const In own{.chat = own_chat.String(), .sender = kAccount, .group = false, .from_me = true};
  auto in = [](In base, const std::string& id) {
    base.id = id;
    return base;
  };
  struct Case {
    const char* name;
    ev::Message message;
  };
  std::vector<Case> cases = {
      {"own chat", MakeMessage(in(own, "OWN"))},
      {"allowed group", MakeMessage(In{.id = "GRP"})},
      {"button answer in the own chat", Answer(in(own, "BTN"), R"({"id":"ok","display_text":"Sim"})")},
      {"button answer in a group", Answer(In{.id = "BTG"}, R"({"id":"ok","display_text":"Sim"})")},
      // Pending approvals outlive an unlink.
      {"approval answer in the own chat", Answer(in(own, "APR"), R"({"id":"approve:S1","display_text":"Permitir"})")},
  };
  for (const Case& c : cases) {
    // Without a new link after the unlink, and with the account linked
    // again and the group allowed again before the message goes on.
    for (bool relink : {false, true}) {
      const std::string name = std::string(c.name) + (relink ? ", linked again" : "");
      // Linked again, with the group allowed, one item in the inbox and an
      // approval pending in the own chat.
      ASSERT_FALSE(saveState(dir_.path(), {kGroup}, {}));
      Restart();
      ASSERT_TRUE(Emit(In{.id = "BEFORE " + name})) << name;
      ASSERT_EQ(Inbox().size(), 1u) << name;
      ASSERT_TRUE(gw_->SendApproval("S1", own_chat.String(), "", "Pode?", "", "", "").ok()) << name;
      // The message has passed every check outside the inbox when the
      // unlink runs, and goes on once the unlink has emptied the inbox.
      pause_.Arm();
      std::shared_ptr<FakeClient> old_client = client_;
      std::thread intake([&] { EXPECT_TRUE(old_client->Emit(ev::MakeEvent(ev::Message(c.message)))) << name; });
      if (!pause_.WaitReached()) {
        pause_.Release();
        intake.join();
        FAIL() << name << ": the intake never reached its hook";
      }
      EXPECT_FALSE(gw_->Disconnect()) << name;
      EXPECT_TRUE(Inbox().empty()) << name;
      ASSERT_NE(client_, old_client) << name;
      if (relink) {
        PairAsTheAccount(*client_);
        ASSERT_FALSE(gw_->SetAllowedGroups({kGroup})) << name;
      }
      pause_.Release();
      intake.join();
      EXPECT_TRUE(Inbox().empty()) << name;
      if (relink) {
        // Nor does the old client deliver anything of the new link.
        EXPECT_TRUE(old_client->Emit(ev::MakeEvent(MakeMessage(In{.id = "OLD GROUP " + name})))) << name;
        EXPECT_TRUE(old_client->Emit(ev::MakeEvent(MakeMessage(in(own, "OLD OWN " + name))))) << name;
        EXPECT_TRUE(Inbox().empty()) << name;
        // The new link's own messages are taken in.
        ASSERT_TRUE(Emit(In{.id = "NEW " + name})) << name;
        std::vector<InboxItem> inbox = Inbox();
        EXPECT_TRUE(std::any_of(inbox.begin(), inbox.end(), [&](const auto& i) { return i.ID == "NEW " + name; }))
            << name;
        EXPECT_EQ(Inbox().size(), 1u) << name;
        EXPECT_TRUE(Eventually([&] { return OnDisk().size() == 1; })) << name;
        EXPECT_TRUE(gw_->GetStatus().Linked) << name;
      } else {
        EXPECT_TRUE(OnDisk().empty()) << name;
        EXPECT_FALSE(gw_->GetStatus().Linked) << name;
      }
    }
  }
}

// An unlink whose next client cannot be made keeps the old one; paired
// again, it takes messages in: with a fresh client when one can be made by
// then, with the old one otherwise.
TEST_F(MessagingTest, AClientPairedAfterAFailedRecreationTakesMessagesIn) {
  const JID own_chat{"5511999", 0, 0, 0, "s.whatsapp.net"};
  for (bool still_failing : {false, true}) {
    const std::string name = still_failing ? "factory still failing" : "factory recovered";
    ASSERT_FALSE(saveState(dir_.path(), {kGroup}, {}));
    Restart();
    std::shared_ptr<FakeClient> old_client = client_;
    make_err_ = kit::NewError("disco ilegível");
    EXPECT_TRUE(gw_->Disconnect()) << name;
    EXPECT_EQ(gw_->CurrentClient(), old_client) << name;
    if (!still_failing) make_err_ = kit::Error();
    ASSERT_TRUE(gw_->Pair().ok()) << name;
    make_err_ = kit::Error();
    EXPECT_EQ(client_ != old_client, !still_failing) << name;
    EXPECT_EQ(gw_->CurrentClient(), client_) << name;
    PairAsTheAccount(*client_);
    ASSERT_FALSE(gw_->SetAllowedGroups({kGroup})) << name;
    EXPECT_TRUE(Emit(In{.id = "G " + name})) << name;
    EXPECT_TRUE(
        Emit(In{.id = "O " + name, .chat = own_chat.String(), .sender = kAccount, .group = false, .from_me = true}))
        << name;
    EXPECT_EQ(Inbox().size(), 2u) << name;
  }
}

// An unlink that cannot make its next client, while a pairing starts on the
// client kept by an earlier such unlink: right after the pairing renewed
// that client, or while it asks for the QR channel. The client the phone
// pairs in the end (the one a pairing connected; when none is connected,
// the host asks for a pairing again) takes messages in.
TEST_F(MessagingTest, AnUnlinkWhileAPairingStartsLeavesNoClientOfTheOldLink) {
  const JID own_chat{"5511999", 0, 0, 0, "s.whatsapp.net"};
  for (bool at_qr : {false, true}) {
    const std::string name = at_qr ? "unlink at the QR channel" : "unlink after the renewal";
    ASSERT_FALSE(saveState(dir_.path(), {kGroup}, {}));
    Restart();
    make_err_ = kit::NewError("disco ilegível");
    EXPECT_TRUE(gw_->Disconnect()) << name;
    ASSERT_EQ(gw_->CurrentClient(), client_) << name;
    // The pairing stops once at the hook, until the unlink is done.
    auto reached = std::make_shared<kit::Event>();
    auto go = std::make_shared<kit::Event>();
    auto hold = [reached, go, bound = kit::testing::Deadline()] {
      if (reached->IsSet()) return;
      reached->Set();
      (void)go->Wait(bound);
    };
    if (at_qr) {
      // Still failing: the renewal moves the kept client to the current
      // epoch, and the pairing asks it for the QR channel.
      client_->before_qr_channel = hold;
    } else {
      // A fresh client replaces the kept one, which goes right after.
      make_err_ = kit::Error();
      client_->on_destroy = hold;
      client_.reset();
    }
    kit::Result<Status> first = kit::NewError("not run");
    std::thread pair([&] { first = gw_->Pair(); });
    if (reached->Wait(kit::testing::Deadline())) {
      go->Set();
      pair.join();
      FAIL() << name << ": the pairing never reached its hook";
    }
    make_err_ = kit::NewError("disco ilegível");
    EXPECT_TRUE(gw_->Disconnect()) << name;
    go->Set();
    pair.join();
    EXPECT_TRUE(first.ok()) << name;
    make_err_ = kit::Error();
    auto current = [&] { return std::dynamic_pointer_cast<FakeClient>(gw_->CurrentClient()); };
    std::shared_ptr<FakeClient> paired = current();
    ASSERT_TRUE(paired) << name;
    if (!paired->IsConnected()) {
      ASSERT_TRUE(gw_->Pair().ok()) << name;
      paired = current();
    }
    ASSERT_TRUE(paired->IsConnected()) << name;
    PairAsTheAccount(*paired);
    ASSERT_FALSE(gw_->SetAllowedGroups({kGroup})) << name;
    EXPECT_TRUE(paired->Emit(ev::MakeEvent(MakeMessage(In{.id = "G " + name})))) << name;
    EXPECT_TRUE(paired->Emit(ev::MakeEvent(MakeMessage(
        In{.id = "O " + name, .chat = own_chat.String(), .sender = kAccount, .group = false, .from_me = true}))))
        << name;
    EXPECT_EQ(Inbox().size(), 2u) << name;
  }
}

// A Close while an unlink makes its next client: the Close takes that
// client once it is made, disconnects it and lets it go before it returns;
// no client is left current after it.
TEST_F(MessagingTest, ACloseDuringAnUnlinkLeavesNoClientBehind) {
  std::shared_ptr<FakeClient> linked = client_;
  auto made = std::make_shared<kit::Event>();
  auto close_waits = std::make_shared<kit::Event>();
  close_wait_ = [close_waits] { close_waits->Set(); };
  // The unlink's client is made once the Close has taken the current
  // client, or waits for the unlink.
  before_make_ = [this, made, close_waits, bound = kit::testing::Deadline()] {
    made->Set();
    while (!close_waits->IsSet() && gw_->CurrentClient() != nullptr && !bound.IsDone()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  kit::Error unlinked = kit::NewError("not run");
  std::thread unlink([&] { unlinked = gw_->Disconnect(); });
  if (made->Wait(kit::testing::Deadline())) {
    unlink.join();
    FAIL() << "the unlink never made its client";
  }
  std::thread close([&] { gw_->Close(); });
  close.join();
  unlink.join();
  EXPECT_EQ(gw_->CurrentClient(), nullptr);
  ASSERT_NE(client_, linked);
  EXPECT_GE(client_->disconnects.load(), 1);
  std::weak_ptr<FakeClient> next = client_;
  client_.reset();
  EXPECT_TRUE(next.expired());
}

}  // namespace
}  // namespace chatrelay
