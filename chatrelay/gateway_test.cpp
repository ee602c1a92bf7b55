// The Gateway against a scripted client behind the LinkClient seam, on a
// real session store in a temporary directory and a fake clock.
#include "chatrelay/gateway.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>

#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatrelay/log.h"
#include "chatrelay/testing/fake_link.h"
#include "kit/testing/temp_dir.h"
#include "kit/event.h"

namespace chatrelay {
namespace {

namespace ev = chatlane::events;
using chatlane::types::JID;
using testing::FakeClient;

JID Linked() { return JID{"5511999", 0, 3, 0, "s.whatsapp.net"}; }

// Fixture shared by the Gateway tests. The log sink, the client factory and the disconnect hook
// all capture `this`, so the gateway has to be closed before the fixture's members go away. Tests
// drive the gateway through gw_, play the server through Client(i), and move time with clock_.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gateway threads may log while a test searches the lines, hence the lock around log_.
    SetLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(log_m_);
      log_.emplace_back(l);
    });
  }
  // Closes the gateway first and removes the sink last, so lines logged while closing still have a
  // live target. The null check covers table tests, which call this by hand before their first
  // Start.
  void TearDown() override {
    if (gw_) gw_->Close();
    gw_.reset();
    SetLogSink(nullptr);
  }

  // Starts a gateway whose clients come from `next` (a new fake each time
  // when it is empty), linked as `jid`.
  void Start(JID jid = JID(), kit::Error connect_err = kit::Error()) {
    GatewayOptions o;
    // The hook counts calls across all Disconnects of the fixture and sets the event on the second
    // one. That tells a test that a second caller has arrived, without sleeping.
    o.before_disconnect_wait = [this] {
      if (++disconnect_calls_ == 2) second_disconnect_waiting_.Set();
    };
    o.data_dir = dir_.path();
    o.clock = clock_;
    o.make_client = [this, jid, connect_err](const kit::Context&, const auto&,
                                             const auto&) -> kit::Result<std::shared_ptr<LinkClient>> {
      std::lock_guard<std::mutex> lk(clients_m_);
      auto c = std::make_shared<FakeClient>();
      // Only the first client gets the JID, the name and the connect error. Later ones are blank,
      // so the client that replaces an unlinked one reports as unlinked and connects without
      // error. Tests that restart the gateway must empty clients_ first to get a configured client
      // again.
      if (clients_.empty()) {
        c->jid = jid;
        c->push_name = "Ana";
        c->connect_err = connect_err;
      }
      clients_.push_back(c);
      return std::shared_ptr<LinkClient>(c);
    };
    auto g = Gateway::NewGateway(std::move(o));
    ASSERT_TRUE(g.ok()) << g.error().text();
    gw_ = *g;
  }
  // Returns null when no client with that index has been made yet. The shared pointer is copied
  // under the lock, so the fake stays usable while the factory appends more.
  std::shared_ptr<FakeClient> Client(size_t i) {
    std::lock_guard<std::mutex> lk(clients_m_);
    return i < clients_.size() ? clients_[i] : nullptr;
  }
  size_t ClientCount() {
    std::lock_guard<std::mutex> lk(clients_m_);
    return clients_.size();
  }
  // Waits (bounded) until `cond` holds.
  template <class F>
  bool Eventually(F cond) {
    // About 10 s of real time at most: 2000 polls, 5 ms apart. The fake clock does not move here,
    // so a condition that depends on it needs an Advance first. The check after the loop covers a
    // change during the last sleep.
    for (int i = 0; i < 2000; i++) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }
  // Substring match, so a caller may give just part of a line; the text spans one entry, not
  // several.
  bool Logged(std::string_view text) {
    std::lock_guard<std::mutex> lk(log_m_);
    for (const auto& l : log_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Holds the session database and the saved state. Declared before gw_, so it is destroyed after
  // it. Table tests that restart the gateway keep using the same directory.
  kit::testing::TempDir dir_;
  // Shared with the gateway. Its time moves only through Advance, and PendingTimers shows whether
  // a retry is waiting.
  std::shared_ptr<kit::FakeClock> clock_ = std::make_shared<kit::FakeClock>();
  std::shared_ptr<Gateway> gw_;
  std::mutex clients_m_;
  // Keeps replaced clients alive, so a test can still read the counters of the old one after an
  // unlink.
  std::vector<std::shared_ptr<FakeClient>> clients_;
  std::mutex log_m_;
  std::vector<std::string> log_;
  // Atomic because the concurrent disconnect test reaches the hook from two threads.
  std::atomic<int> disconnect_calls_{0};
  kit::Event second_disconnect_waiting_;
};

TEST_F(GatewayTest, FreshDirectoryIsUnlinkedAndSessionFilesAreOwnerOnly) {
  Start();
  Status s = gw_->GetStatus();
  EXPECT_FALSE(s.Linked);
  EXPECT_FALSE(s.Connected);
  EXPECT_FALSE(s.Pairing);
  // The exact match also shows that empty fields are left out, and that the name is not reported
  // without a link: this first client does carry the name "Ana".
  EXPECT_EQ(EncodeJSON(StatusJSON(s)), R"({"linked":false,"connected":false,"pairing":false})");
  EXPECT_EQ(Client(0)->connects, 0);
  struct stat st;
  ASSERT_EQ(::stat((dir_.path() + "/session.db").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions; 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(GatewayTest, ALinkedDeviceConnectsAtStartAndAFailureShowsInTheStatus) {
  Start(Linked(), kit::NewError("dial tcp: refused"));
  // Polled because the connection attempt may end after Start has returned. The status carries a
  // fixed text for the user, while the underlying error goes to the log.
  ASSERT_TRUE(Eventually([&] { return gw_->GetStatus().Error == "Não foi possível conectar ao WhatsApp."; }));
  EXPECT_EQ(Client(0)->connects, 1);
  EXPECT_TRUE(Logged("[chatrelay] erro de conexão: dial tcp: refused\n"));
  Status s = gw_->GetStatus();
  EXPECT_TRUE(s.Linked);
  EXPECT_EQ(s.JID, "5511999:3@s.whatsapp.net");
  EXPECT_EQ(s.Name, "Ana");
  // The next Connected clears the error.
  Client(0)->Emit(ev::MakeEvent(ev::Connected{}));
  // Read without polling: the event has to be handled by the time Emit returns.
  EXPECT_EQ(gw_->GetStatus().Error, "");
}

TEST_F(GatewayTest, ALinkedDeviceThatStartsOfflineKeepsTryingUntilItConnects) {
  Start(Linked(), kit::NewError("dial tcp: refused"));
  auto c = Client(0);
  // Each failure waits 2 s longer than the one before, on the gateway's
  // clock, and the status shows the failure meanwhile.
  for (int attempt = 1; attempt <= 3; attempt++) {
    // Waits for the timer as well as the attempt. Advancing before the retry timer is set would
    // let it start from the later time, and the steps below would miss it.
    ASSERT_TRUE(Eventually([&] { return c->connects == attempt && clock_->PendingTimers() == 1; })) << attempt;
    EXPECT_EQ(gw_->GetStatus().Error, "Não foi possível conectar ao WhatsApp.");
    // Stops 1 ms short of the wait: 1.999 s, 3.999 s and 5.999 s for attempts 1, 2 and 3. No new
    // attempt may happen yet; the last millisecond below releases it.
    clock_->Advance(2 * attempt * kit::kSecond - kit::kMillisecond);
    EXPECT_EQ(c->connects, attempt);
    // The error is cleared before the third wait ends, so the fourth attempt succeeds. That gives
    // three failures and one success, the 4 expected below. The fake's mutex guards the field
    // against the gateway's thread.
    if (attempt == 3) {
      std::lock_guard<std::mutex> lk(c->m);
      c->connect_err = kit::Error();
    }
    clock_->Advance(kit::kMillisecond);
  }
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  EXPECT_EQ(c->connects, 4);
  // Connected: no more attempts.
  EXPECT_TRUE(Eventually([&] { return clock_->PendingTimers() == 0; }));
}

TEST_F(GatewayTest, RetriesAtStartEndWithTheLinkOrTheGateway) {
  struct Case {
    std::string name;
    std::function<void(Gateway&)> end;
  } cases[] = {
      {"unlinked", [](Gateway& g) { EXPECT_FALSE(g.Disconnect()); }},
      {"closed", [](Gateway& g) { g.Close(); }},
  };
  for (const auto& c : cases) {
    // GoogleTest has already run SetUp, so each case starts by tearing down. Clearing clients_
    // makes the factory configure a first client again; without it the new gateway would get a
    // blank, unlinked one.
    TearDown();
    clients_.clear();
    SetUp();
    Start(Linked(), kit::NewError("dial tcp: refused"));
    ASSERT_TRUE(Eventually([&] { return Client(0)->connects == 1 && clock_->PendingTimers() == 1; })) << c.name;
    c.end(*gw_);
    // Well past the 2 s that the first retry waits, so a retry still alive would be due now.
    clock_->Advance(kit::kMinute);
    // Real time, for a retry released by the advance to reach the client on its own thread before
    // the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Client(0)->connects, 1) << c.name;
  }
}

TEST_F(GatewayTest, AStatusWaitingForTheClientHoldsUpNothingElse) {
  Start(Linked());
  ASSERT_TRUE(Eventually([&] { return Client(0)->connects == 1; }));
  // While set in the fake, this gate holds up its connected check, which GetStatus calls. The test
  // opens it only after the other calls have returned.
  auto gate = std::make_shared<kit::Event>();
  {
    std::lock_guard<std::mutex> lk(Client(0)->m);
    Client(0)->connected_gate = gate;
  }
  std::thread status([&] { EXPECT_TRUE(gw_->GetStatus().Connected); });
  // The wait returns an error on timeout, so false means the status thread is now inside the
  // client. Without this the calls below could run before it got there and prove nothing.
  ASSERT_FALSE(Client(0)->connected_entered.Wait(kit::WithTimeout(kit::Background(), 30 * kit::kSecond).first));
  // The status is stuck in the client; the gateway's own state is not.
  EXPECT_TRUE(gw_->Claim().empty());
  EXPECT_FALSE(gw_->SetAllowedGroups({"120363@g.us"}));
  EXPECT_EQ(gw_->StateCopy().AllowedGroups, std::vector<std::string>{"120363@g.us"});
  // Must come before the join, since the status thread cannot finish while the gate is closed.
  gate->Set();
  status.join();
}

TEST_F(GatewayTest, PairShowsQRCodesUntilTheyExpire) {
  Start();
  auto s = gw_->Pair();
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->Pairing);
  auto c = Client(0);
  EXPECT_EQ(c->connects, 1);
  // The fake plays the server's side of pairing: a code to show and how long it is valid, here 60
  // s.
  ASSERT_FALSE(c->qr->Send(kit::Background(), {"code", {}, "2@abc", 60 * kit::kSecond}));
  ASSERT_TRUE(Eventually([&] { return gw_->GetStatus().QR == "2@abc"; }));
  // A second Pair reports and does not restart.
  auto again = gw_->Pair();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->QR, "2@abc");
  EXPECT_EQ(c->connects, 1);
  // Lands exactly on the expiry: a 60 s code is already gone at 60 s. Pairing itself stays on,
  // since a further code or an outcome may still come through the channel.
  clock_->Advance(60 * kit::kSecond);
  Status late = gw_->GetStatus();
  EXPECT_TRUE(late.Pairing);
  EXPECT_EQ(late.QR, "");
  ASSERT_FALSE(c->qr->Send(kit::Background(), {"success", {}, "", {}}));
  ASSERT_TRUE(Eventually([&] { return !gw_->GetStatus().Pairing; }));
  EXPECT_EQ(gw_->GetStatus().Error, "");
}

// Each case sends one code and then one closing item, and checks what remains in the status.
// "timeout" and "error" end the pairing with a text for the user, and only "error" is logged; the
// third event leaves the pairing under way with no error.
TEST_F(GatewayTest, QRChannelOutcomes) {
  struct Case {
    QRChannelItem item;
    bool pairing;
    std::string error;
    std::string log;
  } cases[] = {
      {{"timeout", {}, "", {}}, false, "O QR code expirou. Gere um novo código para conectar.", ""},
      {{"error", kit::NewError("bad pair"), "", {}},
       false,
       "Não foi possível gerar o QR code do WhatsApp. Tente novamente.",
       "[chatrelay] erro no pareamento: bad pair\n"},
      {{"err-client-outdated", {}, "", {}}, true, "", ""},
  };
  for (const auto& c : cases) {
    TearDown();
    clients_.clear();
    SetUp();
    Start();
    ASSERT_TRUE(gw_->Pair().ok());
    ASSERT_FALSE(Client(0)->qr->Send(kit::Background(), {"code", {}, "1@x", 20 * kit::kSecond}));
    ASSERT_FALSE(Client(0)->qr->Send(kit::Background(), c.item));
    Client(0)->qr->Close();
    ASSERT_TRUE(Eventually([&] { return gw_->GetStatus().Pairing == c.pairing && gw_->GetStatus().Error == c.error; }))
        << c.item.Event;
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged(c.log));
    }
    // After a timeout or an error a new Pair starts a new pairing; while
    // one is still under way it only reports.
    ASSERT_TRUE(gw_->Pair().ok());
    // The first Pair accounts for one connect. A new pairing adds a second on the same client, so
    // the count is 2, or still 1 when Pair only reports.
    EXPECT_EQ(Client(0)->connects, c.pairing ? 1 : 2) << c.item.Event;
  }
}

TEST_F(GatewayTest, PairFailuresAreReportedAndShown) {
  Start();
  // Makes the request for the QR channel fail. The caller of Pair and the log get this text as it
  // is, while the status shows a general message and Pairing stays off.
  Client(0)->qr_err = kit::NewError("GetQRChannel must be called before connecting");
  auto s = gw_->Pair();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "GetQRChannel must be called before connecting");
  Status st = gw_->GetStatus();
  EXPECT_FALSE(st.Pairing);
  EXPECT_EQ(st.Error, "Não foi possível iniciar o pareamento do WhatsApp.");
  EXPECT_TRUE(Logged("[chatrelay] erro ao iniciar o pareamento: GetQRChannel must be called before connecting\n"));
}

TEST_F(GatewayTest, PairOnALinkedDeviceReconnectsOnlyWhenDown) {
  Start(Linked());
  ASSERT_TRUE(Eventually([&] { return Client(0)->IsConnected(); }));
  auto s = gw_->Pair();
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->Connected);
  EXPECT_EQ(Client(0)->connects, 1);
  // Drops the connection but keeps the device, so the next Pair has to reconnect rather than show
  // a QR code.
  Client(0)->Disconnect();
  s = gw_->Pair();
  ASSERT_TRUE(s.ok());
  // Pair returns without waiting for the connection it starts, so its status still says down; the
  // second connect is polled for.
  EXPECT_FALSE(s->Connected);
  EXPECT_TRUE(Eventually([&] { return Client(0)->connects == 2; }));
}

TEST_F(GatewayTest, DisconnectUnlinksEvenWhenLogoutFailsAndResetsTheState) {
  Start(Linked());
  ASSERT_FALSE(gw_->SetAllowedGroups({"1@g.us"}));
  // With the logout refused, the unlink has to fall back to deleting the device from the store,
  // which the delete count shows.
  Client(0)->logout_err = kit::NewError("error sending logout request: unreachable");
  ASSERT_FALSE(gw_->Disconnect());
  EXPECT_EQ(Client(0)->deletes, 1);
  EXPECT_GE(Client(0)->disconnects, 1);
  ASSERT_EQ(ClientCount(), 2u);
  // The gateway has moved to the factory's second client, which has no JID and therefore reads as
  // unlinked.
  EXPECT_TRUE(gw_->CurrentClient() == Client(1));
  EXPECT_FALSE(gw_->GetStatus().Linked);
  EXPECT_TRUE(gw_->StateCopy().AllowedGroups.empty());
  // Read back from the file, to show that the reset was saved and not just made in memory.
  State on_disk = loadState(dir_.path(), clock_->Now());
  EXPECT_TRUE(on_disk.AllowedGroups.empty());
}

TEST_F(GatewayTest, AnUnlinkThatCannotRemoveTheDeviceFails) {
  Start(Linked());
  ASSERT_FALSE(gw_->SetAllowedGroups({"1@g.us"}));
  Client(0)->logout_err = kit::NewError("error sending logout request: unreachable");
  Client(0)->delete_err = kit::NewError("database is locked");
  kit::Error err = gw_->Disconnect();
  // Both the returned error and the log line carry the store's error, not that of the logout that
  // failed before it.
  EXPECT_EQ(err.text(), "não foi possível remover o dispositivo do WhatsApp: database is locked");
  EXPECT_TRUE(Logged("[chatrelay] não foi possível desvincular o dispositivo: database is locked\n"));
  // The device is still stored and linked: nothing was reset.
  EXPECT_EQ(ClientCount(), 1u);
  EXPECT_TRUE(gw_->GetStatus().Linked);
  EXPECT_EQ(gw_->StateCopy().AllowedGroups, std::vector<std::string>{"1@g.us"});
  // Once the store can remove it, the unlink goes through.
  Client(0)->delete_err = kit::Error();
  // logout_err is still set, so this success again comes from deleting the device and not from the
  // logout.
  EXPECT_FALSE(gw_->Disconnect());
  EXPECT_FALSE(gw_->GetStatus().Linked);
  EXPECT_EQ(ClientCount(), 2u);
}

TEST_F(GatewayTest, TwoConcurrentDisconnectsActOnce) {
  Start(Linked());
  auto gate = std::make_shared<kit::Event>();
  // Holds the first Disconnect inside its logout, so the second is sure to arrive while the first
  // is still under way.
  Client(0)->logout_gate = gate;
  std::thread first([&] { EXPECT_FALSE(gw_->Disconnect()); });
  ASSERT_FALSE(Client(0)->logout_entered.Wait(kit::WithTimeout(kit::Background(), 10 * kit::kSecond).first));
  std::thread second([&] { EXPECT_FALSE(gw_->Disconnect()); });
  // Set by the hook on its second call. Opening the gate earlier could let the first unlink finish
  // before the second began, and the two would not overlap.
  ASSERT_FALSE(second_disconnect_waiting_.Wait(kit::WithTimeout(kit::Background(), 10 * kit::kSecond).first));
  gate->Set();
  first.join();
  second.join();
  EXPECT_EQ(Client(0)->logouts, 1);
  // One fresh client, not two.
  EXPECT_EQ(ClientCount(), 2u);
  EXPECT_TRUE(gw_->CurrentClient() == Client(1));
}

TEST_F(GatewayTest, LoggedOutEventUnlinks) {
  Start(Linked());
  Client(0)->Emit(ev::MakeEvent(ev::LoggedOut{}));
  ASSERT_TRUE(Eventually([&] { return ClientCount() == 2u; }));
  // Polled separately because the factory records the new client before the gateway has taken it
  // into use.
  EXPECT_TRUE(Eventually([&] { return !gw_->GetStatus().Linked; }));
}

TEST_F(GatewayTest, GroupsAreSortedByNameWithoutCaseAndMarkedAllowed) {
  Start(Linked());
  Client(0)->groups = std::vector<LinkedGroup>{
      {JID{"3", 0, 0, 0, "g.us"}, "beta", 4},
      {JID{"1", 0, 0, 0, "g.us"}, "Alpha", 2},
      {JID{"2", 0, 0, 0, "g.us"}, "alpha2", 9},
  };
  // The repeated ID is stored once. Only the group's ID counts here; its name plays no part in the
  // choice.
  ASSERT_FALSE(gw_->SetAllowedGroups({"2@g.us", "2@g.us"}));
  EXPECT_EQ(gw_->StateCopy().AllowedGroups, std::vector<std::string>{"2@g.us"});
  auto groups = gw_->Groups();
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[0].Name, "Alpha");
  EXPECT_EQ((*groups)[1].Name, "alpha2");
  EXPECT_EQ((*groups)[2].Name, "beta");
  EXPECT_TRUE((*groups)[1].Allowed);
  EXPECT_EQ((*groups)[1].Participants, 9);
  // Chats lists just the allowed groups, so one of the three remains.
  auto chats = gw_->Chats();
  ASSERT_TRUE(chats.ok());
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ((*chats)[0].ID, "2@g.us");
  // The fake's groups field holds either a list or an error; an error reaches the callers of both
  // methods unchanged.
  Client(0)->groups = kit::NewError("info query timed out");
  EXPECT_EQ(gw_->Groups().error().text(), "info query timed out");
  EXPECT_EQ(gw_->Chats().error().text(), "info query timed out");
}

TEST_F(GatewayTest, GroupsAreSortedByTheirUnicodeLowerCasedNames) {
  Start(Linked());
  // Lower-cased: "ásia", "área", "beta", "ωmega", "alpha", "éden" and a name
  // that is not UTF-8, which keeps its bytes.
  Client(0)->groups = std::vector<LinkedGroup>{
      {JID{"1", 0, 0, 0, "g.us"}, "Ásia", 1},  {JID{"2", 0, 0, 0, "g.us"}, "área", 1},
      {JID{"3", 0, 0, 0, "g.us"}, "Beta", 1},  {JID{"4", 0, 0, 0, "g.us"}, "ΩMEGA", 1},
      {JID{"5", 0, 0, 0, "g.us"}, "alpha", 1}, {JID{"6", 0, 0, 0, "g.us"}, "ÉDEN", 1},
      {JID{"7", 0, 0, 0, "g.us"}, "Z\xff", 1},
  };
  auto groups = gw_->Groups();
  ASSERT_TRUE(groups.ok());
  std::vector<std::string> names;
  for (const auto& g : *groups) names.push_back(g.Name);
  // The lower-cased names compare byte by byte: "a", "b" and "z" come before the first byte of "á"
  // and "é", and "ω" starts with a higher byte still. "área" precedes "ásia" because r comes
  // before s. The names returned keep their own case.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "Z\xff", "área", "Ásia", "ÉDEN", "ΩMEGA"}));
}

TEST_F(GatewayTest, GroupsNeedALinkedClient) {
  Start();
  EXPECT_TRUE(kit::Is(gw_->Groups().error(), errNotConnected));
  EXPECT_TRUE(kit::Is(gw_->Chats().error(), errNotConnected));
}

TEST_F(GatewayTest, AnInvalidGroupEntryStoresNothing) {
  Start();
  ASSERT_FALSE(gw_->SetAllowedGroups({"1@g.us"}));
  kit::Error err = gw_->SetAllowedGroups({"2@g.us", "5511@s.whatsapp.net", "3@g.us"});
  EXPECT_EQ(err.text(), "grupo inválido: 5511@s.whatsapp.net");
  EXPECT_EQ(gw_->StateCopy().AllowedGroups, std::vector<std::string>{"1@g.us"});
}

// Builds an inbox item for the state file. The group flag sets both the chat ID and IsGroup, so
// the two agree; an empty kind is an ordinary message.
InboxItem Item(std::string id, bool group, std::string kind = "") {
  InboxItem i;
  i.ID = std::move(id);
  i.ChatID = group ? "1@g.us" : "5511@s.whatsapp.net";
  i.ChatName = "Equipe";
  i.Text = "oi";
  i.IsGroup = group;
  i.Kind = std::move(kind);
  i.CreatedAt = kit::Time::Unix(1700000000);
  return i;
}

TEST_F(GatewayTest, ClaimLeasesAndTheirEnd) {
  std::vector<InboxItem> items;
  for (int i = 1; i <= 7; i++) items.push_back(Item("m" + std::to_string(i), true));
  // Saved before Start, because the gateway reads its inbox from the directory when it is created.
  ASSERT_FALSE(saveState(dir_.path(), {}, items));
  Start();
  // A claim hands out at most five items, so m6 and m7 are left for the next one. A minute later
  // the first five are still leased, which is why that claim returns two and the one after it
  // none.
  EXPECT_EQ(gw_->Claim().size(), 5u);
  clock_->Advance(kit::kMinute);
  EXPECT_EQ(gw_->Claim().size(), 2u);
  EXPECT_TRUE(gw_->Claim().empty());
  // Five minutes after the first claim the leases on m1 to m5 are over, and they are handed out
  // again from the oldest on.
  clock_->Advance(4 * kit::kMinute);
  auto again = gw_->Claim();
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[0].ID, "m1");
  // The leases are on disk.
  State on_disk = loadState(dir_.path(), clock_->Now());
  EXPECT_FALSE(on_disk.Inbox[0].ClaimedUntil.IsZero());
  gw_->Release("m1");
  // An ID that is not in the inbox is ignored.
  gw_->Release("unknown");
  EXPECT_TRUE(loadState(dir_.path(), clock_->Now()).Inbox[0].ClaimedUntil.IsZero());
}

TEST_F(GatewayTest, ReplyRemovesApprovalAndOwnChatItemsAndKeepsAFailedGroupReply) {
  ASSERT_FALSE(
      saveState(dir_.path(), {}, {Item("approval", true, "approval"), Item("self", false), Item("group", true)}));
  Start();
  EXPECT_EQ(gw_->Reply("nope", "x").text(), "mensagem não encontrada na caixa de entrada");
  // Kind decides before the group flag: this item is marked as a group message, yet it is removed
  // without a send. Neither this reply nor the next needs a linked client.
  EXPECT_FALSE(gw_->Reply("approval", "x"));
  EXPECT_FALSE(gw_->Reply("self", "x"));
  // Leases the remaining item, so the zero ClaimedUntil below shows that the failed reply gave the
  // lease back.
  gw_->Claim();
  // No linked client: the send fails, the item stays, unclaimed.
  kit::Error err = gw_->Reply("group", "resposta");
  EXPECT_TRUE(kit::Is(err, errNotConnected));
  State s = loadState(dir_.path(), clock_->Now());
  ASSERT_EQ(s.Inbox.size(), 1u);
  EXPECT_EQ(s.Inbox[0].ID, "group");
  EXPECT_TRUE(s.Inbox[0].ClaimedUntil.IsZero());
}

// Builds a group message in one of three shapes: a quoted reply as extended text whose context
// names the quoted message, plain text as a conversation, or, for empty text without a quote, a
// message with neither field set.
ev::Event MessageEvent(std::string text, bool quoted) {
  ev::Message m;
  m.Info.Chat = JID{"1", 0, 0, 0, "g.us"};
  m.Info.Sender = JID{"5511", 0, 0, 0, "s.whatsapp.net"};
  m.Info.SenderAlt = JID{"99", 0, 0, 0, "lid"};
  m.Info.IsGroup = true;
  m.Info.Type = "text";
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (quoted) {
    msg->mutable_extendedtextmessage()->set_text(text);
    msg->mutable_extendedtextmessage()->mutable_contextinfo()->set_stanzaid("Q1");
  } else if (!text.empty()) {
    msg->set_conversation(text);
  }
  m.Message = msg;
  return ev::MakeEvent(std::move(m));
}

TEST_F(GatewayTest, MessageDebugRingKeepsTheNewestHundred) {
  Start();
  EXPECT_TRUE(gw_->MessageEvents().empty());
  // The length of each text is its number, so TextLen tells which events were kept: of 0 to 149,
  // the newest hundred are 50 to 149.
  for (int i = 0; i < 150; i++) Client(0)->Emit(MessageEvent(std::string(static_cast<size_t>(i), 'x'), false));
  auto events = gw_->MessageEvents();
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front().TextLen, 50);
  EXPECT_EQ(events.back().TextLen, 149);
  EXPECT_EQ(events.front().Chat, "1@g.us");
  EXPECT_EQ(events.front().SenderAlt, "99@lid");
  EXPECT_FALSE(events.front().Enqueued);
}

TEST_F(GatewayTest, MessageDebugRecordShape) {
  Start();
  Client(0)->Emit(MessageEvent("  olá  ", true));
  Client(0)->Emit(MessageEvent("", false));
  auto events = gw_->MessageEvents();
  ASSERT_EQ(events.size(), 2u);
  // Counted in bytes, not letters: "á" takes two in UTF-8.
  EXPECT_EQ(events[0].TextLen, 4);  // "olá", trimmed
  EXPECT_TRUE(events[0].Quoted);
  EXPECT_EQ(events[1].TextLen, 0);
  EXPECT_FALSE(events[1].Quoted);
  std::string json = EncodeJSON(MessageDebugJSON(events[0]));
  // Compares from the chat field on and leaves out whatever the record writes before it.
  EXPECT_EQ(json.substr(json.find("\"chat\"")),
            R"("chat":"1@g.us","sender":"5511@s.whatsapp.net","senderAlt":"99@lid","isFromMe":false,"isGroup":true,)"
            R"("type":"text","textLen":4,"quoted":true,"enqueued":false})");
}

// A mark reaches the record of its own event while others are appended
// and dropped around it, and does nothing once its record has left.
TEST(DebugRing, EachMarkFlagsItsOwnRecordWhileItIsKept) {
  DebugRing ring(std::make_shared<kit::FakeClock>());
  auto record = [&](int i) {
    ev::Message m;
    // The type carries the event's number, so a flagged record can be recognised wherever it ends
    // up in the ring.
    m.Info.Type = std::to_string(i);
    return ring.recordMessageDebug(&m);
  };
  // A null message is not recorded and gives no handle, and marking without a handle does nothing.
  EXPECT_EQ(ring.recordMessageDebug(nullptr), std::nullopt);
  ring.markMessageDebug(std::nullopt, true);
  std::vector<std::optional<uint64_t>> handles;
  for (int i = 0; i < 150; i++) handles.push_back(record(i));
  struct Case {
    int event;
    bool kept;  // still among the newest 100
  };
  // With 150 events and room for 100, numbers 50 to 149 are kept. 49 is the last one dropped and
  // 50 the oldest kept, the two sides of the limit.
  const Case cases[] = {{0, false}, {49, false}, {50, true}, {99, true}, {149, true}};
  for (const Case& c : cases) ring.markMessageDebug(handles[static_cast<size_t>(c.event)], true);
  auto events = ring.Events();
  ASSERT_EQ(events.size(), 100u);
  std::vector<std::string> flagged;
  for (const MessageDebug& d : events) {
    if (d.Enqueued) flagged.push_back(d.Type);
  }
  // Exactly three flags: the marks for 0 and 49 must not land on the newer records that took their
  // room.
  EXPECT_EQ(flagged, (std::vector<std::string>{"50", "99", "149"}));
  // Marked false again, and a mark of a dropped record changes no other.
  ring.markMessageDebug(handles[99], false);
  ring.markMessageDebug(handles[10], true);
  events = ring.Events();
  EXPECT_FALSE(events[49].Enqueued);
  EXPECT_TRUE(events[0].Enqueued);
  EXPECT_TRUE(events[99].Enqueued);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const MessageDebug& d) { return d.Enqueued; }), 2);
}

TEST_F(GatewayTest, CloseTwiceClosesOnce) {
  Start(Linked());
  ASSERT_TRUE(Eventually([&] { return Client(0)->IsConnected(); }));
  // Both calls may overlap, and TearDown adds a third. The client is disconnected by one of them
  // only, and Pair afterwards returns an error.
  std::thread a([&] { gw_->Close(); });
  gw_->Close();
  a.join();
  EXPECT_EQ(Client(0)->disconnects, 1);
  EXPECT_EQ(gw_->Pair().error().text(), "cliente do WhatsApp indisponível");
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  // The escapes are spaces of several bytes in UTF-8, so trimming has to go by whole characters. A
  // string of nothing but spaces becomes empty, and "é" must not lose a byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \n", "a b"}, {"\xC2\xA0x\xE3\x80\x80", "x"}, {"\xE2\x80\x83", ""}, {"é", "é"}, {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

// The table the intake prunes before each look-up keeps an ID while its
// expiry is not before now: at exactly its expiry it is still there.
TEST(ExpiringIDs, KeepsEachIDUntilItsExpiry) {
  const kit::Time t0 = kit::Time::Unix(1700000000);
  const kit::Duration day = 24 * kit::kHour;
  ExpiringIDs ids;
  ids.Put("A", t0.Add(day));
  ids.Put("B", t0.Add(kit::kHour).Add(day));
  ids.Prune(t0.Add(day));
  EXPECT_TRUE(ids.Contains("A"));  // expiry == now
  ids.Prune(t0.Add(day).Add(kit::kNanosecond));
  EXPECT_FALSE(ids.Contains("A"));
  EXPECT_TRUE(ids.Contains("B"));

  // Seen again: Put moves the expiry on, and the entry it had before does
  // not drop the ID when its old time comes.
  ids.Put("B", t0.Add(2 * day));
  // One second after B's first expiry, 25 h from t0, and well before the new one at 48 h.
  ids.Prune(t0.Add(kit::kHour).Add(day).Add(kit::kSecond));
  ASSERT_TRUE(ids.Contains("B"));
  EXPECT_EQ(*ids.Find("B"), t0.Add(2 * day));
  // Add leaves a kept ID's expiry alone.
  ids.Add("B", t0.Add(3 * day));
  EXPECT_EQ(*ids.Find("B"), t0.Add(2 * day));
  // An earlier expiry (the clock set back) takes its place in time order.
  ids.Put("C", t0.Add(day));
  // C was put last but expires first, so pruning must reach it ahead of B, which stays.
  ids.Prune(t0.Add(day).Add(kit::kSecond));
  EXPECT_FALSE(ids.Contains("C"));
  EXPECT_TRUE(ids.Contains("B"));
  // One second past B's expiry of two days. Had Add moved it to three, the table would not be
  // empty.
  ids.Prune(t0.Add(2 * day).Add(kit::kSecond));
  EXPECT_TRUE(ids.empty());
}

// Against the walk of the whole table it replaces: the same IDs with the
// same expiries after every step of a random mix of loads, puts, adds and
// prunes, the clock mostly moving on and sometimes set back.
// The queue refers into the object's own map, so a copy would dangle.
static_assert(!std::is_copy_constructible_v<ExpiringIDs> && !std::is_copy_assignable_v<ExpiringIDs>);
// A move has to carry the map and the queue over together; the random test below does both kinds.
static_assert(std::is_move_constructible_v<ExpiringIDs> && std::is_move_assignable_v<ExpiringIDs>);

TEST(ExpiringIDs, KeepsWhatAWalkOfTheTableKeeps) {
  // A fixed seed, so a failure repeats at the same step.
  std::mt19937 rng(7);
  const kit::Time t0 = kit::Time::Unix(1700000000);
  std::map<std::string, kit::Time> walk;
  ExpiringIDs ids;
  auto random_time = [&](int64_t around, int64_t spread) {
    return t0.Add(kit::kSecond * (around + static_cast<int64_t>(rng() % spread)));
  };
  std::map<std::string, kit::Time> loaded;
  // Up to 50 IDs, as repeated numbers overwrite each other, with expiries 0 to 199 s after t0.
  for (int i = 0; i < 50; ++i) loaded["L" + std::to_string(rng() % 80)] = random_time(0, 200);
  walk = loaded;
  ids.Assign(loaded);
  int64_t now = 0;
  for (int step = 0; step < 20000; ++step) {
    // One step in ten sets the clock back by 0 to 29 s, the others move it on by 0 to 4 s. On
    // average it gains about 0.35 s a step, so entries do expire over the run.
    now += rng() % 10 == 0 ? -static_cast<int64_t>(rng() % 30) : static_cast<int64_t>(rng() % 5);
    const kit::Time at = t0.Add(kit::kSecond * now);
    // Just 300 IDs over 20000 steps, so most puts and adds meet an ID seen before.
    const std::string id = "M" + std::to_string(rng() % 300);
    // Lifetimes of 60 to 62 s give many equal or nearly equal expiries, which tests the order
    // among them.
    const kit::Time until = at.Add(kit::kSecond * static_cast<int64_t>(60 + rng() % 3));
    switch (rng() % 5) {
      case 3: {
        // The table moved away and back: the queue's entries still refer
        // to the map they are moved with.
        ExpiringIDs moved(std::move(ids));
        ids = std::move(moved);
        break;
      }
      case 4:
        // A kept ID given an earlier expiry than it has.
        if (!walk.empty()) {
          auto it = std::next(walk.begin(), static_cast<long>(rng() % walk.size()));
          // Moves the expiry 1 to 90 s earlier, often behind entries already queued and sometimes
          // into the past.
          it->second = it->second.Add(-kit::kSecond * static_cast<int64_t>(1 + rng() % 90));
          ids.Put(it->first, it->second);
        }
        break;
      case 0:
        walk[id] = until;
        ids.Put(id, until);
        break;
      case 1:
        // emplace leaves an existing entry as it is, the same rule as Add; the case above
        // overwrites, like Put.
        walk.emplace(id, until);
        ids.Add(id, until);
        break;
      default:
        // Drops only what expired strictly before now, so an entry expiring at this very moment
        // stays in both tables.
        for (auto it = walk.begin(); it != walk.end();) it = it->second.Before(at) ? walk.erase(it) : std::next(it);
        ids.Prune(at);
        break;
    }
    // Compared after each step, not just after a prune: an expired entry has to stay until Prune
    // is called.
    ASSERT_EQ(ids.Table(), walk) << "step " << step;
  }
}

}  // namespace
}  // namespace chatrelay
