/*
 * Pins down what a freshly made Client holds and how it runs its event handlers. The first tests
 * check defaults, HTTP clients, loggers, the stanza table and the identity read from a stored
 * device; the later ones check dispatch order, failures, receipt tickets and pooled delivery.
 * Private parts are reached through testsupport::ClientTestPeer. No test connects, so events are
 * dispatched straight into the core or the handler list. Where a kit::Error is tested as a bool,
 * true means failure.
 */
#include "chatlane/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chatlane/appstate/processor.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/testsupport/fixture.h"
#include "kit/encoding.h"
#include "kit/random.h"
#include "kit/testing/deadline.h"

namespace chatlane {
namespace {

using testsupport::ClientFixture;

// A default Connected event, for tests that only need something to dispatch.
events::Event Connected() { return events::MakeEvent(events::Connected{}); }

TEST(NewClientTest, Defaults) {
  ClientFixture f;
  Client& c = *f.cli;
  EXPECT_TRUE(c.EnableAutoReconnect);
  EXPECT_FALSE(c.InitialAutoReconnect);
  EXPECT_TRUE(c.AutoTrustIdentity);
  EXPECT_FALSE(c.SynchronousAck);
  EXPECT_FALSE(c.EnableDecryptedEventBuffer);
  EXPECT_FALSE(c.DisableLoginAutoReconnect);
  EXPECT_FALSE(c.EmitAppStateEventsOnFullSync);
  EXPECT_FALSE(c.AutomaticMessageRerequestFromPhone);
  EXPECT_FALSE(c.ManualHistorySyncDownload);
  EXPECT_FALSE(c.UseRetryMessageStore);
  EXPECT_FALSE(c.SendReportingTokens);
  EXPECT_EQ(c.AutoReconnectErrors.load(), 0);
  EXPECT_EQ(c.UnifiedSessionInterval, kit::Duration());
  EXPECT_TRUE(c.LastSuccessfulConnect.Load().IsZero());
  EXPECT_FALSE(c.AutoReconnectHook);
  EXPECT_FALSE(c.PreRetryCallback);
  EXPECT_FALSE(c.PrePairCallback);
  EXPECT_FALSE(c.GetClientPayload);
  EXPECT_FALSE(c.RefreshCAT);
  EXPECT_EQ(c.MessengerConfig, nullptr);
  EXPECT_TRUE(c.UserAgent.empty());
  EXPECT_TRUE(c.WebSocketHeaders.empty());
  EXPECT_TRUE(c.QRClientType.empty());
  EXPECT_FALSE(c.BackgroundEventCtx.IsDone());
  EXPECT_FALSE(c.BackgroundEventCtx.Deadline().has_value());
  // Unlike the other hooks, this one is set from the start and answers null, so it can be called
  // without a test for an unset function.
  ASSERT_TRUE(c.GetMessageForRetry);
  EXPECT_EQ(c.GetMessageForRetry(types::JID(), types::JID(), "x"), nullptr);
  EXPECT_FALSE(c.PreKeysUploaded.IsSet());
  EXPECT_FALSE(testsupport::ClientTestPeer(c).expectedDisconnect().IsSet());
  EXPECT_FALSE(c.IsLoggedIn());
  EXPECT_FALSE(c.IsConnected());
  EXPECT_EQ(testsupport::ClientTestPeer(c).socket(), nullptr);
  // The wait for a socket must exist before the first socket does, while there is no handler queue
  // to wait for yet.
  EXPECT_NE(testsupport::ClientTestPeer(c).socketWait(), nullptr);
  EXPECT_EQ(testsupport::ClientTestPeer(c).handlerQueueWait(), nullptr);
  EXPECT_TRUE(testsupport::ClientTestPeer(c).eventHandlers().Snapshot()->empty());

  // Service settings default to the production values.
  EXPECT_EQ(c.Service.ChatURL, "wss://web.whatsapp.com/ws/chat");
  EXPECT_EQ(c.Service.Origin, "https://web.whatsapp.com");
  // An empty PEM stands for the platform's trust store, which the HTTP client test below relies on
  // as well.
  EXPECT_EQ(c.Service.ChatRootCAsPEM, "");
  EXPECT_EQ(c.Service.MediaRootCAsPEM, "");
  EXPECT_EQ(c.Service.DialTimeout, 20 * kit::kSecond);
  // The key is held as 32 raw bytes, so it is compared as 64 hex digits, which also keeps a
  // failure message readable.
  EXPECT_EQ(kit::HexEncode(c.Service.ServerCertRootKey),
            "142375574d0a587166aae71ebe516437c4a28b73e3695c6ce1f7f9545da8ee6b");
}

// A logger that records the module path of every line, shared by its
// children.
class ModuleLog : public waLog::Logger {
 public:
  // The root logger is made without `lines` and creates the list; Sub hands that same list to each
  // child. A test can therefore keep only the root and still read what every descendant wrote.
  explicit ModuleLog(std::string module, std::shared_ptr<std::vector<std::string>> lines = nullptr)
      : module_(std::move(module)), lines_(lines ? std::move(lines) : std::make_shared<std::vector<std::string>>()) {}
  std::shared_ptr<waLog::Logger> Sub(std::string_view name) override {
    // Paths grow by one step per child: a root named "chatlane" asked for "AppState" gives
    // "chatlane/AppState".
    return std::make_shared<ModuleLog>(module_ + "/" + std::string(name), lines_);
  }
  // The level is dropped and the path put in front, so "probe 1" from that child is kept as
  // "chatlane/AppState probe 1".
  void Write(waLog::Level, std::string_view text) override { lines_->push_back(module_ + " " + std::string(text)); }
  std::vector<std::string> Lines() const { return *lines_; }

 private:
  std::string module_;
  std::shared_ptr<std::vector<std::string>> lines_;
};

TEST(NewClientTest, ThreeHTTPClientsOnOneTransport) {
  ServiceSettings service;
  // These strings are not certificates. That does not matter here, because nothing is dialled and
  // the test only follows which setting reaches which client.
  service.ChatRootCAsPEM = "chat anchors";
  service.MediaRootCAsPEM = "media anchors";
  auto cli = NewClient(std::make_shared<store::Device>(), nullptr, {}, service);
  ASSERT_TRUE(testsupport::ClientTestPeer(*cli).mediaHTTP() && testsupport::ClientTestPeer(*cli).websocketHTTP() &&
              testsupport::ClientTestPeer(*cli).preLoginHTTP());
  // Three distinct clients, one shared transport.
  EXPECT_NE(testsupport::ClientTestPeer(*cli).websocketHTTP(), testsupport::ClientTestPeer(*cli).preLoginHTTP());
  EXPECT_NE(testsupport::ClientTestPeer(*cli).websocketHTTP(), testsupport::ClientTestPeer(*cli).mediaHTTP());
  // Comparing two clients with the websocket one is enough: if both share its transport, they
  // share each other's too.
  EXPECT_EQ(testsupport::ClientTestPeer(*cli).mediaHTTP()->Transport(),
            testsupport::ClientTestPeer(*cli).websocketHTTP()->Transport());
  EXPECT_EQ(testsupport::ClientTestPeer(*cli).preLoginHTTP()->Transport(),
            testsupport::ClientTestPeer(*cli).websocketHTTP()->Transport());
  // Each dials with the anchors of the hosts it talks to.
  EXPECT_EQ(testsupport::ClientTestPeer(*cli).mediaHTTP()->TLS().RootCAsPEM, "media anchors");
  EXPECT_EQ(testsupport::ClientTestPeer(*cli).websocketHTTP()->TLS().RootCAsPEM, "chat anchors");
  EXPECT_EQ(testsupport::ClientTestPeer(*cli).preLoginHTTP()->TLS().RootCAsPEM, "chat anchors");
  EXPECT_EQ(cli->Service.ChatRootCAsPEM, "chat anchors");

  // By default every client trusts the platform's store.
  ClientFixture f;
  for (const auto& http :
       {testsupport::ClientTestPeer(*f.cli).mediaHTTP(), testsupport::ClientTestPeer(*f.cli).websocketHTTP(),
        testsupport::ClientTestPeer(*f.cli).preLoginHTTP()}) {
    EXPECT_EQ(http->TLS().RootCAsPEM, "");
  }
}

TEST(NewClientTest, AppStateProcessorHoldsTheDeviceAndItsOwnLogger) {
  auto device = std::make_shared<store::Device>();
  auto log = std::make_shared<ModuleLog>("chatlane");
  auto cli = NewClient(device, log);
  ASSERT_NE(testsupport::ClientTestPeer(*cli).appStateProc(), nullptr);
  // Compares the pointers, so the processor must hold the very device given to NewClient and not a
  // copy of it.
  EXPECT_EQ(testsupport::ClientTestPeer(*cli).appStateProc()->Store, device);
  {
    // The key cache is guarded by its own mutex, so even this read takes the lock.
    std::lock_guard<std::mutex> lk(testsupport::ClientTestPeer(*cli).appStateProc()->key_cache_lock);
    EXPECT_TRUE(testsupport::ClientTestPeer(*cli).appStateProc()->key_cache.empty());
  }
  testsupport::ClientTestPeer(*cli).appStateProc()->Log->Warnf("probe %d", 1);
  // The whole list is compared, so this also shows that making the client wrote no line of its own
  // to the application's logger.
  EXPECT_EQ(log->Lines(), std::vector<std::string>{"chatlane/AppState probe 1"});

  // Without a logger the processor logs nothing, like the client.
  auto quiet = NewClient(std::make_shared<store::Device>(), nullptr);
  ASSERT_NE(testsupport::ClientTestPeer(*quiet).appStateProc(), nullptr);
  ASSERT_NE(testsupport::ClientTestPeer(*quiet).appStateProc()->Log, nullptr);
  // There is nothing to compare here: the test passes if the call returns. The processor must have
  // a logger that can be called even when the application gave none.
  testsupport::ClientTestPeer(*quiet).appStateProc()->Log->Warnf("dropped");
}

TEST(NewClientTest, StanzaHandlerTableHasExactlyThirteenTags) {
  ClientFixture f;
  std::vector<std::string> tags;
  for (const auto& [tag, fn] : testsupport::ClientTestPeer(*f.cli).nodeHandlers()) {
    tags.push_back(tag);
    // An entry with an empty function would match by tag and then fail when called, so each one
    // must be callable.
    EXPECT_TRUE(fn) << tag;
  }
  // The match is exact but ignores order, as the table's order carries no meaning. Adding or
  // removing a stanza handler means changing this list and the test's name with it.
  EXPECT_THAT(
      tags, ::testing::UnorderedElementsAre("message", "status", "appdata", "receipt", "call", "chatstate", "presence",
                                            "notification", "success", "failure", "stream:error", "iq", "ib"));
}

TEST(NewClientTest, UniqueIDFromTwoRandomBytes) {
  // Each random byte becomes a decimal number: 0x11 is 17 and 0xcb is 203, which gives "17.203-".
  ClientFixture f(std::make_shared<store::Device>(), std::make_shared<kit::ReplayRandom>(std::string("\x11\xcb", 2)));
  EXPECT_EQ(testsupport::ClientTestPeer(*f.cli).requests().Prefix(), "17.203-");

  // The length is given because the first byte is zero; without it the string would end there and
  // be empty. The result also shows that small numbers are not padded: 0 stays "0", and 255 is the
  // largest value.
  ClientFixture g(std::make_shared<store::Device>(), std::make_shared<kit::ReplayRandom>(std::string("\x00\xff", 2)));
  EXPECT_EQ(testsupport::ClientTestPeer(*g.cli).requests().Prefix(), "0.255-");

  const std::regex shape(R"(^\d{1,3}\.\d{1,3}-$)");
  // No random source is passed here, so the numbers are not known in advance and only the shape is
  // checked: one to three digits, a dot, one to three digits and a dash.
  for (int i = 0; i < 20; i++) {
    ClientFixture h;
    EXPECT_TRUE(std::regex_match(testsupport::ClientTestPeer(*h.cli).requests().Prefix(), shape))
        << testsupport::ClientTestPeer(*h.cli).requests().Prefix();
  }
}

TEST(NewClientTest, WithoutLoggerLogsNothingAndWorks) {
  auto cli = NewClient(std::make_shared<store::Device>(), nullptr);
  // The client puts a logger of its own in place of the null one, so its code can use Log without
  // a test.
  ASSERT_NE(cli->Log, nullptr);
  int calls = 0;
  cli->AddEventHandler([&](const events::Event&) { calls++; });
  EXPECT_FALSE(testsupport::ClientTestPeer(*cli).core().DispatchEvent(Connected()));
  EXPECT_EQ(calls, 1);
  // With no socket the send has to come back with this error at once, and not wait for a
  // connection.
  EXPECT_EQ(testsupport::ClientTestPeer(*cli).core().SendNode(kit::Background(), binary::Node{"presence", {}, {}}),
            ErrWebsocketNotConnected);
}

// A logger the application gives may throw while the client is being made
// (here when the client asks it for a named child): the caller gets that
// exception, and the part-made client goes without touching what was
// never made.
TEST(NewClientTest, ALoggerThatThrowsWhileTheClientIsMadeReachesTheCaller) {
  // Refuses one child name and returns itself for every other, so the refusal works at whatever
  // depth the name is asked for. shared_from_this needs the object to be owned by a shared_ptr,
  // which make_shared sees to below.
  class ThrowingLog : public waLog::Logger, public std::enable_shared_from_this<ThrowingLog> {
   public:
    explicit ThrowingLog(std::string name) : name_(std::move(name)) {}
    std::shared_ptr<waLog::Logger> Sub(std::string_view name) override {
      if (name == name_) throw std::runtime_error("no logger for " + name_);
      return shared_from_this();
    }
    void Write(waLog::Level, std::string_view) override {}

   private:
    std::string name_;
  };
  struct Case {
    const char* name;
    std::string sub;  // the child the logger refuses
  };
  // The refused name decides how far NewClient gets before it fails. The labels depend on the
  // order in which it asks for its child loggers, so a change to that order calls for other names
  // here.
  const std::vector<Case> cases = {
      {"before the core is made", "Recv"},
      {"between the query area's components and the send area's", "Media"},
      {"once every component is made", "AppState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto cli = NewClient(std::make_shared<store::Device>(), std::make_shared<ThrowingLog>(c.sub));
      // Reached only if NewClient did not throw, which means it never asked for that child.
      ADD_FAILURE() << "the client was made";
    } catch (const std::runtime_error& e) {
      // The exact text shows that the caller gets the logger's own exception, not one wrapped or
      // replaced on the way.
      EXPECT_EQ(std::string(e.what()), "no logger for " + c.sub);
    }
  }
}

// Gives each test a real session.db in a directory of its own, named by process and test, so that
// tests running at the same time do not share a database.
class StoredDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("chatlane-client-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process IDs are reused, so a directory left by a run that ended early could be found here.
    // It is emptied first to make sure the database starts new.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto c = sqlstore::Container::New(kit::Background(), (dir_ / "session.db").string(), nullptr);
    ASSERT_TRUE(c.ok()) << c.error().text();
    container_ = *c;
  }
  void TearDown() override {
    // The container goes before its files do, so the database is no longer held open by it when
    // the directory is deleted. Clients and devices local to the test body are already gone by
    // then.
    container_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::shared_ptr<sqlstore::Container> container_;
};

TEST_F(StoredDeviceTest, OwnIDsAndPairedFlagComeFromTheDevice) {
  // A fresh device: not paired, no JIDs.
  auto fresh = container_->NewDevice();
  ClientFixture a(fresh);
  // The client takes its paired flag from the device it is given, so a new device without an ID
  // must leave it false.
  EXPECT_FALSE(testsupport::ClientTestPeer(*a.cli).paired().load());
  EXPECT_TRUE(testsupport::ClientTestPeer(*a.cli).core().OwnID().IsEmpty());
  EXPECT_TRUE(testsupport::ClientTestPeer(*a.cli).core().OwnLID().IsEmpty());

  // A paired device, saved and read back from session.db.
  auto dev = container_->NewDevice();
  // The ":7" is the device part of the JID. It has to survive the trip through the database, as
  // the whole strings are compared below.
  dev->ID = *types::ParseJID("5511987654321:7@s.whatsapp.net");
  dev->LID = *types::ParseJID("184628364829374:7@lid");
  dev->Account.emplace();
  dev->Account->set_details("details");
  dev->Account->set_accountsignature(std::string(64, 'a'));
  dev->Account->set_accountsignaturekey(std::string(32, 'k'));
  dev->Account->set_devicesignature(std::string(64, 'd'));
  dev->Platform = "android";
  ASSERT_FALSE(dev->Save(kit::Background()));
  // `fresh` was never saved, so the one device in the database is `dev`. Reading it back gives the
  // client stored values and not the object filled in above.
  auto stored = container_->GetFirstDevice(kit::Background());
  ASSERT_TRUE(stored.ok()) << stored.error().text();

  ClientFixture b(*stored);
  EXPECT_TRUE(testsupport::ClientTestPeer(*b.cli).paired().load());
  EXPECT_EQ(testsupport::ClientTestPeer(*b.cli).core().OwnID().String(), "5511987654321:7@s.whatsapp.net");
  EXPECT_EQ(testsupport::ClientTestPeer(*b.cli).core().OwnLID().String(), "184628364829374:7@lid");

  // No device at all.
  ClientFixture none(nullptr);
  // With a null device the getters must answer with empty JIDs and not reach through the pointer.
  EXPECT_TRUE(testsupport::ClientTestPeer(*none.cli).core().OwnID().IsEmpty());
  EXPECT_TRUE(testsupport::ClientTestPeer(*none.cli).core().OwnLID().IsEmpty());
  EXPECT_FALSE(testsupport::ClientTestPeer(*none.cli).paired().load());
}

TEST(EventHandlerTest, IDsAreSharedByAllClients) {
  ClientFixture a, b;
  uint32_t first = a.cli->AddEventHandler([](const events::Event&) {});
  uint32_t second = b.cli->AddEventHandler([](const events::Event&) {});
  uint32_t third = a.cli->AddEventHandlerWithSuccessStatus([](const events::Event&) { return true; });
  // Other tests in this process may have taken IDs already, so the first one is only known to be
  // at least 1. The rest are relative: if it is 5, the next two are 6 and 7, across both clients
  // and both kinds of handler.
  EXPECT_GE(first, 1u);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, first + 2);
}

TEST(EventHandlerTest, RemoveKeepsTheOrderOfTheOthers) {
  ClientFixture f;
  std::vector<std::string> calls;
  uint32_t a = f.cli->AddEventHandler([&](const events::Event&) { calls.push_back("a"); });
  f.cli->AddEventHandler([&](const events::Event&) { calls.push_back("b"); });
  f.cli->AddEventHandler([&](const events::Event&) { calls.push_back("c"); });

  EXPECT_TRUE(f.cli->RemoveEventHandler(a));
  // The ID is spent after the first removal, so a second try reports false, as does an ID that was
  // never given out on the next line.
  EXPECT_FALSE(f.cli->RemoveEventHandler(a));
  EXPECT_FALSE(f.cli->RemoveEventHandler(0xfffffff0u));
  EXPECT_FALSE(testsupport::ClientTestPeer(*f.cli).core().DispatchEvent(Connected()));
  EXPECT_THAT(calls, ::testing::ElementsAre("b", "c"));
}

// One row per dispatch: what each handler does, which are called, and the
// result ("a handler failed").
TEST(EventHandlerTest, DispatchTable) {
  // The last two differ in what is thrown: a std::runtime_error, and an int that a catch for
  // std::exception would miss.
  enum Act { kTrue, kFalse, kThrow, kThrowOther };
  struct Case {
    const char* name;
    std::vector<Act> handlers;
    // Indexes into `handlers`, in the order of the calls. In "second reports failure" handlers 0
    // and 1 run, the false from 1 ends the dispatch, and 2 is never reached, so the list is {0, 1}
    // and the dispatch fails.
    std::vector<int> called;
    bool failed;
  };
  const Case cases[] = {
      {"no handlers", {}, {}, false},
      {"all succeed", {kTrue, kTrue, kTrue}, {0, 1, 2}, false},
      {"second reports failure", {kTrue, kFalse, kTrue}, {0, 1}, true},
      {"first reports failure", {kFalse, kTrue}, {0}, true},
      {"second throws", {kTrue, kThrow, kTrue}, {0, 1}, true},
      {"throws something else", {kThrowOther, kTrue}, {0}, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientFixture f;
    std::vector<int> called;
    for (size_t i = 0; i < tc.handlers.size(); i++) {
      Act act = tc.handlers[i];
      f.cli->AddEventHandlerWithSuccessStatus([&called, act, i](const events::Event&) -> bool {
        // Noted before the handler acts, so one that throws is still counted as called.
        called.push_back(static_cast<int>(i));
        if (act == kThrow) throw std::runtime_error("handler broke");
        if (act == kThrowOther) throw 42;
        return act == kTrue;
      });
    }
    EXPECT_EQ(static_cast<bool>(testsupport::ClientTestPeer(*f.cli).core().DispatchEvent(Connected())), tc.failed);
    EXPECT_EQ(called, tc.called);
  }
}

// One row per dispatch with a stanza's receipt: what each handler does with
// its ticket, the dispatch's result, and what the receipt waits for: no
// ticket (empty), or tickets that are all released, with success or not.
TEST(EventHandlerTest, ReceiptTicketTable) {
  // kPlain is the odd one out: it registers a handler that is given no ticket at all, to show that
  // such a handler between two others does not disturb their tickets.
  enum Act { kLeave, kLeaveAndFail, kRelease, kReleaseFailure, kDrop, kTakeAndThrow, kThrow, kPlain, kKeep, kPutBack };
  struct Case {
    const char* name;
    std::vector<Act> handlers;
    bool failed;
    bool empty;
    // A receipt with no tickets counts as succeeded, so the "left" rows expect true even when the
    // handler failed. The handler's failure shows only in the dispatch's result, which is why the
    // two are separate columns.
    bool succeeded;
  };
  const Case cases[] = {
      {"left", {kLeave}, false, true, true},
      {"left by a failing handler", {kLeaveAndFail}, true, true, true},
      {"released", {kRelease}, false, false, true},
      {"released with failure", {kReleaseFailure}, false, false, false},
      {"destroyed unreleased", {kDrop}, false, false, false},
      {"taken, then the handler throws", {kTakeAndThrow}, true, false, false},
      {"a throwing handler leaves it", {kThrow}, true, true, true},
      {"two taken, one fails", {kRelease, kLeave, kReleaseFailure}, false, false, false},
      {"two taken, both released", {kRelease, kPlain, kRelease}, false, false, true},
      // The second handler releases its own ticket and puts the first's,
      // still unreleased, in its place: that one fails.
      {"another's ticket put back", {kKeep, kPutBack}, false, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientFixture f;
    // Shared by all handlers of the row, so that kKeep can store its ticket and a later kPutBack
    // can find it. Each row starts with an empty one.
    auto kept = std::make_shared<types::ReceiptTicket>();
    for (Act act : tc.handlers) {
      if (act == kPlain) {
        f.cli->AddEventHandlerWithSuccessStatus([](const events::Event&) { return true; });
        continue;
      }
      f.cli->AddEventHandlerWithReceiptTicket([act, kept](const events::Event&, types::ReceiptTicket& receipt) -> bool {
        // Each handler is offered a ticket of its own, even when an earlier handler has taken the
        // one it was given.
        EXPECT_TRUE(receipt);
        switch (act) {
          case kKeep:
            *kept = std::move(receipt);
            return true;
          // The parameter is not empty when this handler returns, but the ticket in it belongs to
          // the first handler. If the dispatch took any ticket found there as one left untouched,
          // the first handler's hold would be lost and the row would wrongly succeed.
          case kPutBack: {
            types::ReceiptTicket taken = std::move(receipt);
            taken.Release(true);
            receipt = std::move(*kept);
            return true;
          }
          case kLeaveAndFail:
            return false;
          case kRelease:
          case kReleaseFailure: {
            types::ReceiptTicket taken = std::move(receipt);
            taken.Release(act == kRelease);
            // A release empties the ticket. The second Release(true) below must then do nothing:
            // in the kReleaseFailure row it would otherwise turn the failure into a success.
            EXPECT_FALSE(taken);
            taken.Release(true);  // once only
            return true;
          }
          // `taken` is destroyed at the end of this block without a release, which must count as a
          // failed one. A ticket that a handler forgets therefore ends the wait and does not block
          // it for good.
          case kDrop: {
            types::ReceiptTicket taken = std::move(receipt);
            return true;
          }
          // The ticket is destroyed while the exception leaves the handler, so this row fails
          // twice: in the dispatch's result and in the receipt. In kThrow below the ticket was
          // never taken, so the receipt stays empty.
          case kTakeAndThrow: {
            types::ReceiptTicket taken = std::move(receipt);
            throw std::runtime_error("handler broke");
          }
          case kThrow:
            throw std::runtime_error("handler broke");
          default:
            return true;
        }
      });
    }
    types::ReceiptHolds receipt;
    // Goes to the handler list directly, because this overload takes the receipt to be filled.
    kit::Error err = testsupport::ClientTestPeer(*f.cli).eventHandlers().Dispatch(Connected(), *f.cli->Log, &receipt);
    EXPECT_EQ(static_cast<bool>(err), tc.failed);
    EXPECT_EQ(receipt.empty(), tc.empty);
    EXPECT_TRUE(receipt.Released());
    EXPECT_EQ(receipt.Succeeded(), tc.succeeded);
    // Every ticket is settled by now, so the wait returns without blocking and must give the same
    // answer as Succeeded. The deadline only keeps a broken wait from hanging the test.
    EXPECT_EQ(receipt.Wait(kit::testing::Deadline()), tc.succeeded);
  }
}

// A ticket taken keeps the receipt waiting until its holder, on another
// thread, releases it; a dispatch without a receipt hands out empty
// tickets.
TEST(EventHandlerTest, AReceiptTicketTakenWaitsForItsHolder) {
  ClientFixture f;
  // Guards `kept`, which the handler fills on the test's thread and the holder releases on
  // another.
  std::mutex m;
  types::ReceiptTicket kept;
  int empty = 0;
  f.cli->AddEventHandlerWithReceiptTicket([&](const events::Event&, types::ReceiptTicket& receipt) {
    std::lock_guard<std::mutex> lk(m);
    if (!receipt) empty++;
    kept = std::move(receipt);
    return true;
  });
  // This dispatch carries no receipt, so the handler moves an empty ticket into `kept`. The second
  // dispatch replaces it with a real one, and `empty` stays at 1.
  EXPECT_FALSE(testsupport::ClientTestPeer(*f.cli).core().DispatchEvent(Connected()));
  EXPECT_EQ(empty, 1);

  types::ReceiptHolds receipt;
  EXPECT_FALSE(testsupport::ClientTestPeer(*f.cli).eventHandlers().Dispatch(Connected(), *f.cli->Log, &receipt));
  ASSERT_FALSE(receipt.empty());
  EXPECT_FALSE(receipt.Released());
  // Short on purpose, since this wait is expected to run out. Running out must not settle the
  // receipt: the later wait on the same object still has to succeed.
  const kit::Context soon = kit::WithTimeout(kit::Background(), 10 * kit::kMillisecond).first;
  EXPECT_FALSE(receipt.Wait(soon));  // still out
  std::thread holder([&] {
    std::lock_guard<std::mutex> lk(m);
    kept.Release(true);
  });
  // Returns true only once the holder thread has released the ticket with success, whether that
  // happens before or during the wait.
  EXPECT_TRUE(receipt.Wait(kit::testing::Deadline()));
  holder.join();
  EXPECT_TRUE(receipt.Released());
}

TEST(EventHandlerTest, ThrowingHandlerIsLoggedOnceAndTheNextDispatchWorks) {
  ClientFixture f;
  // Captured by reference, so the same registered handler throws in the first dispatch and returns
  // normally in the second.
  bool fail = true;
  int after = 0;
  f.cli->AddEventHandler([&](const events::Event&) {
    if (fail) throw std::runtime_error("handler broke");
  });
  f.cli->AddEventHandler([&](const events::Event&) { after++; });

  EXPECT_TRUE(testsupport::ClientTestPeer(*f.cli).core().DispatchEvent(
      events::MakeEvent(events::KeepAliveTimeout{3, kit::Time()})));
  // The exception ended the first dispatch before the second handler's turn.
  EXPECT_EQ(after, 0);
  // The line must name the event's type and carry the exception's text. The next check looks for
  // the exception's own type, which the text alone does not show.
  EXPECT_EQ(f.Count("ERROR Event handler panicked while handling a *events.KeepAliveTimeout: handler broke\n"), 1u);
  EXPECT_EQ(f.Count("exception std::runtime_error thrown by event handler"), 1u);

  fail = false;
  EXPECT_FALSE(testsupport::ClientTestPeer(*f.cli).core().DispatchEvent(Connected()));
  EXPECT_EQ(after, 1);
  // Counts over the whole test: the good dispatch added no error, and the first failure accounts
  // for just one.
  EXPECT_EQ(f.Count("ERROR"), 1u);
}

TEST(EventHandlerTest, HandlersMayAddAndRemoveHandlersWhileDispatching) {
  ClientFixture f;
  std::vector<std::string> calls;
  // Declared ahead of the handler because the lambda reads `self` only when it runs, by which time
  // the ID has been assigned.
  uint32_t self = 0, added = 0;
  self = f.cli->AddEventHandler([&](const events::Event&) {
    calls.push_back("self");
    // Removing itself and adding another one must not wait for this
    // dispatch to end.
    EXPECT_TRUE(f.cli->RemoveEventHandler(self));
    // The handler goes on using its captures after removing itself, which works only if the
    // running dispatch keeps it alive until it returns.
    added = f.cli->AddEventHandler([&](const events::Event&) { calls.push_back("added"); });
  });
  f.cli->AddEventHandler([&](const events::Event&) { calls.push_back("second"); });

  // The running dispatch keeps its snapshot: both original handlers run.
  EXPECT_FALSE(testsupport::ClientTestPeer(*f.cli).core().DispatchEvent(Connected()));
  EXPECT_THAT(calls, ::testing::ElementsAre("self", "second"));

  calls.clear();
  EXPECT_FALSE(testsupport::ClientTestPeer(*f.cli).core().DispatchEvent(Connected()));
  // The new list takes effect from the next dispatch on: "self" is gone, and "added" comes after
  // "second" because new handlers go to the end.
  EXPECT_THAT(calls, ::testing::ElementsAre("second", "added"));
  EXPECT_TRUE(f.cli->RemoveEventHandler(added));
}

TEST(EventHandlerTest, ConcurrentDispatchAndRegistration) {
  // Declared before the fixture so that it outlives the client whose handler counts into it.
  std::atomic<int> calls{0};
  ClientFixture f;
  f.cli->AddEventHandler([&](const events::Event&) { calls++; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; i++) EXPECT_FALSE(testsupport::ClientTestPeer(*f.cli).core().DispatchEvent(Connected()));
    });
  }
  // Keeps changing the handler list while the other four threads dispatch from it. Its handlers do
  // nothing, so they cannot affect the count.
  threads.emplace_back([&] {
    for (int i = 0; i < 500; i++) {
      uint32_t id = f.cli->AddEventHandler([](const events::Event&) {});
      EXPECT_TRUE(f.cli->RemoveEventHandler(id));
    }
  });
  for (auto& t : threads) t.join();
  // Four threads with 500 dispatches each make 2000. The counting handler is never removed, so any
  // other number means that a dispatch missed it or called it twice while the list was changing.
  EXPECT_EQ(calls.load(), 2000);
}

TEST(EventHandlerTest, EventTypeNames) {
  // The log line for a throwing handler uses this same form of name, leading star included, so a
  // change here changes log text too.
  EXPECT_EQ(EventTypeName(Connected()), "*events.Connected");
  EXPECT_EQ(EventTypeName(events::MakeEvent(events::Message{})), "*events.Message");
  EXPECT_EQ(EventTypeName(events::MakeEvent(events::Archive{})), "*events.Archive");
}

TEST(EventHandlerTest, GoDispatchRunsOnAClientTask) {
  // Declared before the fixture, since the handler writes to both from a client task and the
  // client must be gone before they are.
  kit::Event got;
  std::thread::id on;
  ClientFixture f;
  f.cli->AddEventHandler([&](const events::Event& evt) {
    EXPECT_NE(events::Get<events::Disconnected>(evt), nullptr);
    on = std::this_thread::get_id();
    got.Set();
  });
  testsupport::ClientTestPeer(*f.cli).core().GoDispatchEvent(events::MakeEvent(events::Disconnected{}));
  // Wait gives an error when the time runs out, so false means the handler ran. `on` is written
  // before Set, which makes it ready to read once the wait has returned.
  ASSERT_FALSE(got.Wait(testsupport::Deadline()));
  EXPECT_NE(on, std::this_thread::get_id());
}

// Connection events handed to the pool arrive in the order raised, one at a
// time, even while a handler is slow; other short work is not held up by
// them; work accepted before the client goes still runs.
TEST(EventHandlerTest, PooledConnectionEventsKeepTheirOrder) {
  // Everything the handler touches is declared ahead of the fixture, so it is still there while
  // the client finishes its work.
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> in_handler{0}, overlap{0};
  kit::Event release, other_ran;
  // Held by pointer so that the test can destroy the client in mid-body and then look at what was
  // delivered.
  auto f = std::make_unique<ClientFixture>();
  f->cli->AddEventHandler([&](const events::Event& evt) {
    const auto* kt = events::Get<events::KeepAliveTimeout>(evt);
    if (kt == nullptr) return;
    // fetch_add returns the count before this call, so anything but 0 means another delivery was
    // still inside the handler.
    if (in_handler.fetch_add(1) != 0) overlap++;
    // The first event holds its handler until `release` is set, so the events raised after it pile
    // up. If the pool ran them side by side, they would overtake it and show in `order` or
    // `overlap`.
    if (kt->ErrorCount == 0) (void)release.Wait(testsupport::Deadline());
    {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(kt->ErrorCount);
    }
    in_handler--;
  });
  // The error count serves as a sequence number from 0 to 49, which the handler records as events
  // arrive.
  for (int i = 0; i < 50; i++) {
    testsupport::ClientTestPeer(*f->cli).core().GoDispatchEvent(
        events::MakeEvent(events::KeepAliveTimeout{i, kit::Time()}));
  }
  // The first handler waits; unkeyed work still runs beside it.
  ASSERT_TRUE(testsupport::ClientTestPeer(*f->cli).core().GoShort("other", [&] { other_ran.Set(); }));
  ASSERT_FALSE(other_ran.Wait(testsupport::Deadline()));
  release.Set();
  // Once the client is gone no task can write to `order` any more, so it is read below without the
  // mutex.
  f.reset();  // joins: every accepted event was delivered
  ASSERT_EQ(order.size(), 50u);
  // Together with the size of 50, this shows that no event was lost, repeated or moved.
  for (int i = 0; i < 50; i++) EXPECT_EQ(order[i], i);
  EXPECT_EQ(overlap.load(), 0);
}

}  // namespace
}  // namespace chatlane
