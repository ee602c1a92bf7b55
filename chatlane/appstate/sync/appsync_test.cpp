// App-state sync end to end: a logged-in client on a real session.db
// against the fake chat service over a real loopback websocket (on a
// FakeClock), with snapshots uploaded to and downloaded from the loopback
// media host. The test answers the client's "w:sync:app:state" queries as
// the service would, from collections built with the service's keys.
#include "chatlane/testsupport/client_peer.h"
#include "chatlane/appstate/sync/appsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "chatlane/appstate/errors.h"
#include "chatlane/appstate/testing/collection.h"
#include "chatlane/binary/attrs.h"
#include "chatlane/client/client.h"
#include "chatlane/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "chatlane/store/sqlstore/container.h"
#include "chatlane/store/sqlstore/sqlstore.h"
#include "chatlane/testsupport/event_log.h"
#include "chatlane/testsupport/fixture.h"
#include "chatlane/testsupport/fakechat.h"
#include "chatlane/testsupport/log_capture.h"
#include "chatlane/testsupport/media_host.h"
#include "chatlane/testsupport/media_service_fixture.h"
#include "chatlane/testsupport/paired_device.h"
#include "kit/encoding.h"
#include "kit/testing/deadline.h"
#include "kit/testing/temp_dir.h"

namespace chatlane::appstate {
namespace {

using binary::Bytes;
using binary::Node;
using binary::Nodes;
using testing::CollectionBuilder;
using testsupport::EventLog;
using testsupport::FakeChat;
using testsupport::FakeChatConn;
using testsupport::FakeChatOptions;
using testsupport::IQRule;
using testsupport::LogCapture;
using testsupport::MediaHost;
using testsupport::Script;
using types::JID;

// The length is given because the literal starts with a NUL byte, which would otherwise end the
// string at once: two bytes plus the eight of "sync-key" make 10. SetUp stores this key, so the
// device can decode whatever is built with it.
const std::string kKeyID = std::string("\x00\x01sync-key", 10);
const std::string kKeyData(32, '\x42');
// Left out of the device's store by SetUp. Collections built with it fail for a missing key until
// a test shares it. Two bytes plus the nine of "later-key" make 11.
const std::string kOtherKeyID = std::string("\x00\x02later-key", 11);
const std::string kOtherKeyData(32, '\x17');

// The end is in milliseconds since the epoch. An end of -1 is read back from the store as
// MuteForeverTime.
syncaction::SyncActionValue Mute(bool muted, int64_t until) {
  syncaction::SyncActionValue v;
  v.set_timestamp(1700000000000);
  v.mutable_muteaction()->set_muted(muted);
  v.mutable_muteaction()->set_muteendtimestamp(until);
  return v;
}
syncaction::SyncActionValue Pin(bool pinned) {
  syncaction::SyncActionValue v;
  v.mutable_pinaction()->set_pinned(pinned);
  return v;
}
syncaction::SyncActionValue Archive(bool archived) {
  syncaction::SyncActionValue v;
  v.mutable_archivechataction()->set_archived(archived);
  return v;
}

// Four separate chats, so that a test can tell from the stored settings which mutation was applied
// and which was not.
const std::string kChat1 = "5511911111111@s.whatsapp.net";
const std::string kChat2 = "5511922222222@s.whatsapp.net";
const std::string kChat3 = "5511933333333@s.whatsapp.net";
const std::string kChat4 = "5511944444444@s.whatsapp.net";

// The "regular" collection's fatal-recovery snapshot at `version`, holding
// one mutation that pins kChat3 (its MAC and hash unchecked by recovery).
std::string PinnedChat3Snapshot(uint64_t version) {
  // Built by hand instead of with CollectionBuilder, since a recovery blob has its own message
  // type and carries the collection's name and version inside.
  syncdrecovery::SyncdSnapshotRecovery r;
  r.mutable_version()->set_version(version);
  r.set_collectionname("regular");
  auto* record = r.add_mutationrecords();
  record->mutable_value()->set_index("[\"pin_v1\",\"" + kChat3 + "\"]");
  *record->mutable_value()->mutable_value() = Pin(true);
  record->set_keyid(kKeyID);
  record->set_mac(std::string(32, 'm'));
  r.set_collectionlthash(std::string(128, '\x01'));
  return r.SerializeAsString();
}

// A collection node of the service's answer.
Node CollectionNode(const WAPatchName& name, uint64_t version, bool has_more,
                    const std::optional<serversync::ExternalBlobReference>& snapshot,
                    const std::vector<serversync::SyncdPatch>& patches) {
  Nodes children;
  // The node carries only a serialized reference to the snapshot; the client has to fetch the
  // content itself from the media host. Patches travel inside the answer.
  if (snapshot) children.push_back(Node{"snapshot", {}, Bytes{snapshot->SerializeAsString()}});
  // Without patches the element is left out altogether, so an empty page has no "patches" child.
  if (!patches.empty()) {
    Nodes list;
    for (const auto& p : patches) list.push_back(Node{"patch", {}, Bytes{p.SerializeAsString()}});
    children.push_back(Node{"patches", {}, std::move(list)});
  }
  return Node{
      "collection", {{"name", name.str()}, {"version", version}, {"has_more_patches", has_more}}, std::move(children)};
}

// What the service answers one query: a collection, or an error.
struct SyncReply {
  // An error code other than 0 wins over the collection. With neither set, the responder answers
  // with an empty collection at version 0, so SyncReply{} means "nothing there" and lets a full
  // sync complete.
  std::optional<Node> collection;
  int error_code = 0;
  std::string backoff;  // the error's "backoff" attribute; empty: none
};

SyncReply Result(Node collection) {
  SyncReply r;
  r.collection = std::move(collection);
  return r;
}

// Runs the service's side of app-state sync on a thread of its own, because FetchAppState blocks
// the test thread until its query is answered. A test sets the behaviour with Answer, calls the
// client, and then looks at the recorded queries, the events, the log and the device's store.
class AppSyncTest : public testsupport::MediaServiceFixture {
 protected:
  AppSyncTest() : MediaServiceFixture("chatlane-appsync") {}

  void SetUp() override {
    StartService("300", [](store::Device& d) {
      // Stored before the service starts, so each test begins with one known key. Its timestamp of
      // 1 shows up later in the log line about a replaced key.
      ASSERT_FALSE(d.AppStateKeys()->PutAppStateSyncKey(kit::Background(), kKeyID, {kKeyData, "fp", 1}));
    });
    // An assertion inside the callback only leaves the callback. Checking here keeps the responder
    // from starting on a service that did not come up.
    if (HasFatalFailure()) return;

    responder_ = std::thread([this] { Respond(); });
  }

  void TearDown() override {
    // The order matters: ending the context wakes the responder from its wait, the join makes sure
    // it has left conn_ alone, and only then is the service stopped. The thread is not joinable
    // when SetUp returned early.
    stop_responder_();
    if (responder_.joinable()) responder_.join();
    StopService();
  }

  // Answers every app-state query with `answer_`, recording the queried
  // collection nodes.
  void Respond() {
    for (;;) {
      // Fails once the context ends, by StopResponder's cancel or by the test's deadline, and that
      // is the thread's only way out.
      auto q = conn_->WaitForIQ(responder_ctx_, kAppStateNamespace);
      if (!q.ok()) return;
      Node collection = q->GetChildByTag("sync", "collection");
      SyncReply reply;
      {
        std::lock_guard<std::mutex> lk(mu_);
        queries_.push_back(collection);
        // The callback runs with mu_ held, so it must not call Answer or Queries itself. Recording
        // the query under the same lock means that a query is visible before its answer goes out.
        reply = answer_ ? answer_(collection) : SyncReply{};
      }
      if (reply.error_code != 0) {
        Node err = testsupport::IQErrorNode(*q, reply.error_code, "rate-overlimit");
        // The backoff belongs on the error element, which is the first child of the reply, not on
        // the reply itself.
        if (!reply.backoff.empty()) err.Content.MutableChildren()->at(0).Attrs.Set("backoff", reply.backoff);
        (void)conn_->SendNode(responder_ctx_, err);
      } else {
        // The default page repeats the queried name, because one callback often answers for
        // several collections and returns SyncReply{} for those the test does not care about.
        Node answer = reply.collection ? *reply.collection
                                       : CollectionNode(WAPatchName(collection.AttrGetter().String("name")), 0, false,
                                                        std::nullopt, {});
        (void)conn_->ReplyIQ(responder_ctx_, *q, Nodes{Node{"sync", {}, Nodes{std::move(answer)}}});
      }
    }
  }

  // May be called between fetches to change the service's behaviour, and also from an event
  // handler, since the responder holds the lock only while it picks a reply.
  void Answer(std::function<SyncReply(const Node& query)> answer) {
    std::lock_guard<std::mutex> lk(mu_);
    answer_ = std::move(answer);
  }
  // Returns a copy, so that the test can go through it while the responder records further
  // queries.
  std::vector<Node> Queries() {
    std::lock_guard<std::mutex> lk(mu_);
    return queries_;
  }

  // Uploads `snapshot` to the media host as the service keeps it.
  serversync::ExternalBlobReference Upload(const serversync::SyncdSnapshot& snapshot) {
    // Goes through the client's own upload, so the media is encrypted and hashed as real media is,
    // and every field the download needs is copied into the reference.
    auto [up, err] = cli_->Upload(deadline_, snapshot.SerializeAsString(), media::MediaTypeAppState);
    EXPECT_FALSE(err) << err.text();
    serversync::ExternalBlobReference ref;
    ref.set_mediakey(up.MediaKey);
    ref.set_directpath(up.DirectPath);
    ref.set_handle(up.Handle);
    ref.set_filesizebytes(up.FileLength);
    ref.set_filesha256(up.FileSHA256);
    ref.set_fileencsha256(up.FileEncSHA256);
    return ref;
  }

  // Reads the store directly, not through Sync, so it shows what the next fetch would resume from.
  HashState Stored(const WAPatchName& name) {
    uint64_t version = 0;
    std::string hash;
    EXPECT_FALSE(device_->AppState()->GetAppStateVersion(deadline_, name.str(), &version, &hash));
    HashState s;
    s.Version = version;
    std::copy(hash.begin(), hash.end(), s.Hash.begin());
    return s;
  }
  // A failed read is reported and gives default settings, so the expectation that follows fails
  // instead of crashing.
  types::LocalChatSettings Settings(const std::string& chat) {
    auto s = device_->ChatSettings()->GetChatSettings(deadline_, *types::ParseJID(chat));
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : types::LocalChatSettings{};
  }
  size_t Lines(const std::string& part) { return log_->Count(part); }
  // For lines written by a background task, where counting at once could come too early. The wait
  // returns an error when the deadline passes, hence the negation.
  bool WaitLines(const std::string& part, size_t n) { return !log_->WaitFor(deadline_, part, n); }

  // Members are initialised in the order they are declared, so the pair has to stand before the
  // context and the cancel function taken from it.
  std::pair<kit::Context, kit::CancelFunc> responder_cancel_ = kit::WithCancel(deadline_);
  kit::Context responder_ctx_ = responder_cancel_.first;
  kit::CancelFunc stop_responder_ = responder_cancel_.second;
  std::thread responder_;
  std::mutex mu_;
  std::function<SyncReply(const Node&)> answer_;
  std::vector<Node> queries_;
};

std::string Attr(const Node& n, const std::string& key) { return n.AttrGetter().OptionalString(key); }

// Walks one collection through its usual life: a first sync by snapshot and patch, an incremental
// fetch, and a fetch that finds nothing to do.
TEST_F(AppSyncTest, FullSyncWithSnapshotThenIncrementalEvents) {
  // The builder plays the service's copy of the collection. It keeps version and hash as it goes,
  // so its state can be compared with what the client stored.
  CollectionBuilder b(WAPatchRegular, kKeyID, kKeyData);
  auto snapshot = b.Snapshot(1, {b.Set({"mute", kChat1}, Mute(true, -1)), b.Set({"pin_v1", kChat2}, Pin(true)),
                                 b.Set({"mute", kChat4}, Mute(false, 0))});
  auto ref = Upload(snapshot);
  // Each mutation checks something different: a new chat, a removal, and a second mute of kChat1
  // that must win over the endless one in the snapshot.
  auto patch2 = b.Patch(2, {b.Set({"archive", kChat3}, Archive(true)), b.Remove({"pin_v1", kChat2}, Pin(false)),
                            b.Set({"mute", kChat1}, Mute(true, 1700009999000))});
  // Copied now, because patch3 further down moves the builder on and the comparison needs the hash
  // at v2.
  const HashState at2 = b.state();
  // The snapshot page announces more, which makes the client come back; the second query then asks
  // for no snapshot and gets the patch.
  Answer([&](const Node& q) {
    if (Attr(q, "return_snapshot") == "true") {
      return Result(CollectionNode(WAPatchRegular, 1, true, ref, {}));
    }
    return Result(CollectionNode(WAPatchRegular, 2, false, std::nullopt, {patch2}));
  });

  // Never synced: a full sync, a snapshot page, then a patch page.
  ASSERT_FALSE(cli_->FetchAppState(deadline_, WAPatchRegular, false, false));
  auto queries = Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].String(), "<collection name=\"regular\" return_snapshot=\"true\"/>");
  // The second page starts from the version the snapshot gave, not from 0.
  EXPECT_EQ(queries[1].String(), "<collection name=\"regular\" return_snapshot=\"false\" version=\"1\"/>");
  // The one download is the snapshot; patch2 came inside the answer and needed none.
  EXPECT_EQ(host_->CountRequests("GET"), 1u);

  // The full sync ends with its completion event only (no emission on full
  // syncs by default), and the store holds the state and the settings.
  const auto* done = events_->Wait<events::AppStateSyncComplete>(deadline_);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->Name, WAPatchRegular);
  EXPECT_EQ(done->Version, 2u);
  EXPECT_FALSE(done->Recovery);
  EXPECT_EQ(events_->Count<events::Mute>(), 0u);
  EXPECT_EQ(events_->Count<events::AppState>(), 0u);
  HashState stored = Stored(WAPatchRegular);
  EXPECT_EQ(stored.Version, 2u);
  // Equal hashes show that the client computed the same state as the service over snapshot and
  // patch, not just that the version number was copied.
  EXPECT_EQ(stored.Hash, at2.Hash);
  // The end time from patch2, which replaced the snapshot's endless mute.
  EXPECT_EQ(Settings(kChat1).MutedUntil.UnixMilli(), 1700009999000);
  EXPECT_TRUE(Settings(kChat2).Pinned);  // a REMOVE of a pin changes no setting
  EXPECT_TRUE(Settings(kChat3).Archived);
  // Its only mutation is an unmute, which leaves no mute to look for, so the test checks that
  // settings exist for the chat.
  EXPECT_TRUE(Settings(kChat4).Found);

  // A later push: an incremental fetch from v2 whose mutations become
  // events, in order, after the completed fetch.
  auto patch3 = b.Patch(3, {b.Set({"pin_v1", kChat4}, Pin(true))});
  // The collection has a stored version by now, so the same call as before takes the incremental
  // path and its mutation events are dispatched.
  Answer([&](const Node&) { return Result(CollectionNode(WAPatchRegular, 3, false, std::nullopt, {patch3})); });
  ASSERT_FALSE(cli_->FetchAppState(deadline_, WAPatchRegular, false, false));
  EXPECT_EQ(Queries().back().String(), "<collection name=\"regular\" return_snapshot=\"false\" version=\"2\"/>");
  const auto* pin = events_->Wait<events::Pin>(deadline_);
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->JID.String(), kChat4);
  EXPECT_FALSE(pin->FromFullSync);
  ASSERT_NE(pin->Action, nullptr);
  EXPECT_TRUE(pin->Action->pinned());
  auto names = events_->Names();
  ASSERT_GE(names.size(), 2u);
  // Each mutation gives a general AppState event first and then its own typed event, here a Pin.
  EXPECT_EQ(names[names.size() - 2], "*events.AppState");
  EXPECT_EQ(names.back(), "*events.Pin");
  // Still the one of the full sync: an incremental fetch ends without a completion event.
  EXPECT_EQ(events_->Count<events::AppStateSyncComplete>(), 1u);
  EXPECT_TRUE(Settings(kChat4).Pinned);
  EXPECT_EQ(Stored(WAPatchRegular).Version, 3u);

  // Only-if-not-synced on a synced collection sends nothing.
  size_t before = Queries().size();
  // The version check comes before the first request, so the number of queries stays the same.
  ASSERT_FALSE(cli_->FetchAppState(deadline_, WAPatchRegular, false, true));
  EXPECT_EQ(Queries().size(), before);
}

TEST_F(AppSyncTest, EmitsMutationEventsOnFullSyncWhenAsked) {
  // The setting is read at each fetch, so it can be switched on after the client was made.
  cli_->EmitAppStateEventsOnFullSync = true;
  CollectionBuilder b(WAPatchRegularHigh, kKeyID, kKeyData);
  auto patch1 = b.Patch(1, {b.Set({"mute", kChat1}, Mute(true, -1))});
  // The service may answer a request for a snapshot with patches alone; the full sync then builds
  // the collection from version 0.
  Answer([&](const Node&) { return Result(CollectionNode(WAPatchRegularHigh, 1, false, std::nullopt, {patch1})); });
  ASSERT_FALSE(cli_->FetchAppState(deadline_, WAPatchRegularHigh, true, false));
  // The whole list is compared, which also fixes the order: the connection's own event, the
  // mutation's two events, and the completion last.
  EXPECT_EQ(events_->Names(), (std::vector<std::string>{"*events.Connected", "*events.AppState", "*events.Mute",
                                                        "*events.AppStateSyncComplete"}));
  const auto* mute = events_->Wait<events::Mute>(deadline_);
  ASSERT_NE(mute, nullptr);
  // Lets a handler tell replayed state from a change that has just happened.
  EXPECT_TRUE(mute->FromFullSync);
  EXPECT_EQ(Settings(kChat1).MutedUntil, store::MuteForeverTime);
}

TEST_F(AppSyncTest, RateLimitBackoffOnTheFakeClock) {
  struct Case {
    WAPatchName name;
    std::string backoff;
    bool limited;
  };
  // Each case uses a collection of its own, because a backoff is kept per name and the limit of
  // one case would otherwise block the next.
  const std::vector<Case> cases = {
      {WAPatchRegularLow, "30", true},
      {WAPatchRegularHigh, "0", false},
      {WAPatchCriticalBlock, "", false},
      {WAPatchCriticalUnblockLow, "soon", false},
      // Read as every integer attribute is: a sign is allowed.
      {WAPatchRegular, "+30", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.str() + " backoff=" + c.backoff);
    Answer([&](const Node&) { return SyncReply{std::nullopt, 429, c.backoff}; });
    // Counted before the fetch, since the events of the earlier cases are still in the log.
    size_t errors = events_->Count<events::AppStateSyncError>();
    kit::Error first = cli_->FetchAppState(deadline_, c.name, false, false);
    ASSERT_TRUE(first);
    // The first failure is the service's own 429, passed on with its code. ErrAppStateRateLimited
    // is kept for fetches that the client refuses by itself.
    EXPECT_FALSE(kit::Is(first, ErrAppStateRateLimited));
    const IQError* iq = kit::As<IQError>(first);
    ASSERT_NE(iq, nullptr) << first.text();
    EXPECT_EQ(iq->Code, 429);
    // A never-synced collection was a full sync: its failure is an event.
    ASSERT_EQ(events_->Count<events::AppStateSyncError>(), errors + 1);
    const auto* failed = events_->Wait<events::AppStateSyncError>(deadline_, errors + 1);
    EXPECT_TRUE(failed->FullSync);
    EXPECT_EQ(failed->Name, c.name);

    // With a backoff recorded the second fetch fails without sending anything; without one it goes
    // out and meets the 429 again.
    size_t sent = Queries().size();
    kit::Error second = cli_->FetchAppState(deadline_, c.name, false, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(kit::Is(second, ErrAppStateRateLimited), c.limited) << second.text();
    EXPECT_EQ(Queries().size(), c.limited ? sent : sent + 1);
    if (!c.limited) continue;
    EXPECT_NE(
        second.text().find("app state fetch is rate limited by the server: not fetching " + c.name.str() + " until "),
        std::string::npos)
        << second.text();
    // At 29 of 30 seconds the fetch is still refused; two more seconds make 31, which is past the
    // limit. The stored time is not removed, it simply no longer lies ahead.
    clock_->Advance(29 * kit::kSecond);
    EXPECT_TRUE(kit::Is(cli_->FetchAppState(deadline_, c.name, false, false), ErrAppStateRateLimited));
    EXPECT_EQ(Queries().size(), sent);
    clock_->Advance(2 * kit::kSecond);
    // The service has recovered: an empty collection lets the fetch succeed, so a refusal could
    // only come from the client.
    Answer([&](const Node&) { return SyncReply{}; });
    EXPECT_FALSE(cli_->FetchAppState(deadline_, c.name, false, false));
    EXPECT_EQ(Queries().size(), sent + 1);
  }
}

TEST_F(AppSyncTest, SyncErrorHandlerMayStartAnotherFetch) {
  // The handler fetches the same collection again from within the event:
  // the first fetch no longer holds the sync lock by then.
  std::atomic<int> nested{0};
  // Set from the nested fetch's result, because the handler has no other way to tell the test that
  // it went through.
  std::atomic<bool> nested_ok{false};
  cli_->AddEventHandler([&](const events::Event& e) {
    // Lets only the first error start a fetch. Without the counter, a nested fetch that failed
    // would call the handler again and start another one without end.
    if (events::Get<events::AppStateSyncError>(e) == nullptr || nested++ > 0) return;
    // Replaced before fetching again, as the nested fetch would otherwise run into the same 500.
    Answer([](const Node&) { return SyncReply{}; });
    nested_ok = !cli_->FetchAppState(deadline_, WAPatchRegular, true, false);
  });
  // A 500 sets no backoff, so the nested fetch is not refused by the client's own rate limit.
  Answer([](const Node&) { return SyncReply{std::nullopt, 500, ""}; });
  kit::Error err = cli_->FetchAppState(deadline_, WAPatchRegular, true, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("failed to fetch app state regular patches: "), std::string::npos) << err.text();
  // One error event in all: the outer fetch gave it and the nested one succeeded.
  EXPECT_EQ(nested.load(), 1);
  EXPECT_TRUE(nested_ok.load());
  // This completion belongs to the nested fetch; the outer one had already failed.
  EXPECT_EQ(events_->Count<events::AppStateSyncComplete>(), 1u);
}

TEST_F(AppSyncTest, UnexpectedSnapshotAndNonAdvancingPagesFail) {
  CollectionBuilder b(WAPatchRegular, kKeyID, kKeyData);
  auto patch1 = b.Patch(1, {b.Set({"mute", kChat1}, Mute(true, -1))});
  // Brings the collection to v1 first, so the fetches below are incremental and do not ask for a
  // snapshot.
  Answer([&](const Node&) { return Result(CollectionNode(WAPatchRegular, 1, false, std::nullopt, {patch1})); });
  ASSERT_FALSE(cli_->FetchAppState(deadline_, WAPatchRegular, false, false));

  auto ref = Upload(b.Snapshot(5, {b.Set({"mute", kChat2}, Mute(true, -1))}));
  // Answers with a snapshot although the query said return_snapshot="false".
  Answer([&](const Node&) { return Result(CollectionNode(WAPatchRegular, 5, false, ref, {})); });
  kit::Error err = cli_->FetchAppState(deadline_, WAPatchRegular, false, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "server unexpectedly returned snapshot for regular without asking");

  // Still at v1, without patches, but announcing more. Following it would repeat the same query,
  // so the fetch stops with an error after one page.
  Answer([&](const Node&) { return Result(CollectionNode(WAPatchRegular, 1, true, std::nullopt, {})); });
  err = cli_->FetchAppState(deadline_, WAPatchRegular, false, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "server announced more patches for regular but returned none past v1");
  // Neither refused answer changed the stored version, so the next fetch resumes from v1 as
  // before.
  EXPECT_EQ(Stored(WAPatchRegular).Version, 1u);
}

TEST_F(AppSyncTest, DecodeFailureOfAnIncrementalFetchIsAnEvent) {
  CollectionBuilder b(WAPatchRegular, kKeyID, kKeyData);
  auto patch1 = b.Patch(1, {b.Set({"mute", kChat1}, Mute(true, -1))});
  Answer([&](const Node&) { return Result(CollectionNode(WAPatchRegular, 1, false, std::nullopt, {patch1})); });
  ASSERT_FALSE(cli_->FetchAppState(deadline_, WAPatchRegular, false, false));

  auto patch2 = b.Patch(2, {b.Set({"mute", kChat2}, Mute(true, -1))});
  // Flips one bit of the patch MAC, so the patch parses and its key is found, but the check over
  // its content fails.
  patch2.mutable_patchmac()->at(0) ^= 1;
  Answer([&](const Node&) { return Result(CollectionNode(WAPatchRegular, 2, false, std::nullopt, {patch2})); });
  kit::Error err = cli_->FetchAppState(deadline_, WAPatchRegular, false, false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(kit::Is(err, ErrMismatchingPatchMAC)) << err.text();
  // A match at position 0 means that the text starts with the prefix, while the test before it
  // shows that the cause can still be recognised through the wrapping.
  EXPECT_EQ(err.text().rfind("failed to decode app state regular patches: ", 0), 0u) << err.text();
  const auto* failed = events_->Wait<events::AppStateSyncError>(deadline_);
  ASSERT_NE(failed, nullptr);
  // A decoding failure is reported for incremental fetches too, whereas a failed request is
  // reported only for a full sync.
  EXPECT_FALSE(failed->FullSync);
  // The bad patch left no trace in the store: the version is still that of patch1.
  EXPECT_EQ(Stored(WAPatchRegular).Version, 1u);
  EXPECT_EQ(events_->Count<events::Mute>(), 0u);
}

TEST_F(AppSyncTest, PatchesStoredBeforeAFailingPatchStillUpdateTheStore) {
  // Page: v1 under the stored key, then v2 under a key the device lacks.
  CollectionBuilder b(WAPatchRegular, kKeyID, kKeyData);
  auto patch1 = b.Patch(1, {b.Set({"pin_v1", kChat1}, Pin(true))});
  CollectionBuilder later(WAPatchRegular, kOtherKeyID, kOtherKeyData);
  // The returned patch is not used. The call only moves this builder to v1, so that the next patch
  // it builds is v2 and follows patch1 in the page.
  later.Patch(1, {later.Set({"pin_v1", kChat1}, Pin(true))});
  auto patch2 = later.Patch(2, {later.Set({"pin_v1", kChat2}, Pin(true))});
  Answer([&](const Node&) { return Result(CollectionNode(WAPatchRegular, 2, false, std::nullopt, {patch1, patch2})); });
  kit::Error err = cli_->FetchAppState(deadline_, WAPatchRegular, false, false);
  ASSERT_TRUE(err);
  // The cause of the failure stays testable although one patch of the page was applied.
  EXPECT_TRUE(kit::Is(err, ErrAppStateKeyNotFound)) << err.text();
  // v1 is stored, and so is what it says; the failed fetch dispatched
  // nothing.
  EXPECT_EQ(Stored(WAPatchRegular).Version, 1u);
  EXPECT_TRUE(Settings(kChat1).Pinned);
  // Its pin is in the patch that could not be decoded, so no settings were written for the chat.
  EXPECT_FALSE(Settings(kChat2).Found);
  EXPECT_EQ(events_->Count<events::Pin>(), 0u);
  EXPECT_EQ(events_->Count<events::AppStateSyncComplete>(), 0u);
}

// The device store, ending the fetch's context once a page's version, hash
// and MACs are written (its last write before the commit).
class EndsContextAfterMACs : public sqlstore::SQLStore {
 public:
  EndsContextAfterMACs(std::shared_ptr<sqlstore::DB> db, std::string jid, kit::CancelFunc cancel)
      : SQLStore(std::move(db), std::move(jid)), cancel_(std::move(cancel)) {}
  // Does the real write first and cancels only when it succeeded, so the context ends exactly
  // between storing the page and applying its mutations.
  kit::Error PutAppStateMutationMACs(const kit::Context& ctx, std::string_view name, uint64_t version,
                                     const std::vector<store::AppStateMutationMAC>& macs) override {
    kit::Error err = SQLStore::PutAppStateMutationMACs(ctx, name, version, macs);
    if (!err) cancel_();
    return err;
  }

 private:
  // The cancel function of the context the test passes to the fetch, not of the test's own
  // deadline.
  kit::CancelFunc cancel_;
};

// The fetch's context ends right after the page is stored: the next fetch
// starts after that page, so its settings are still written and its events
// still dispatched.
TEST_F(AppSyncTest, PageStoredAsTheContextEndsStillGivesItsEventsAndSettings) {
  CollectionBuilder b(WAPatchRegular, kKeyID, kKeyData);
  auto patch1 = b.Patch(1, {b.Set({"mute", kChat1}, Mute(true, -1))});
  Answer([&](const Node&) { return Result(CollectionNode(WAPatchRegular, 1, false, std::nullopt, {patch1})); });
  // The first sync runs on the ordinary store, so the special one below meets a single incremental
  // page.
  ASSERT_FALSE(cli_->FetchAppState(deadline_, WAPatchRegular, false, false));

  auto patch2 = b.Patch(2, {b.Set({"pin_v1", kChat2}, Pin(true)), b.Set({"archive", kChat3}, Archive(true))});
  Answer([&](const Node&) { return Result(CollectionNode(WAPatchRegular, 2, false, std::nullopt, {patch2})); });
  auto [ctx, cancel] = kit::WithCancel(deadline_);
  // Uses the same database and the same device JID, so everything stored so far, the version
  // included, remains visible through the new store.
  device_->SetAllStores(std::make_shared<EndsContextAfterMACs>(container_->db(), device_->GetJID().String(), cancel));
  // Succeeds although its context ended on the way: once a page is stored, the work that belongs
  // to it is finished.
  ASSERT_FALSE(cli_->FetchAppState(ctx, WAPatchRegular, false, false));
  // Shows that the store did end the context, without which the test would prove nothing.
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_EQ(Stored(WAPatchRegular).Version, 2u);
  EXPECT_EQ(Stored(WAPatchRegular).Hash, b.state().Hash);
  EXPECT_TRUE(Settings(kChat2).Pinned);
  EXPECT_TRUE(Settings(kChat3).Archived);
  ASSERT_EQ(events_->Count<events::Pin>(), 1u);
  ASSERT_EQ(events_->Count<events::Archive>(), 1u);
  const auto* pin = events_->Wait<events::Pin>(deadline_);
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->JID.String(), kChat2);
  const auto* archive = events_->Wait<events::Archive>(deadline_);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->JID.String(), kChat3);
  // Writing the settings with the ended context would have failed and left this line in the log.
  EXPECT_EQ(Lines("Failed to update device store after app state mutation"), 0u);
}

// Follows a missing key from the failed fetch to the request, the phone's share and the resumed
// fetch, and then checks the interval between requests on the fake clock.
TEST_F(AppSyncTest, MissingKeysAreRequestedOnceADayAndAShareResumes) {
  CollectionBuilder later(WAPatchRegular, kOtherKeyID, kOtherKeyData);
  auto patch1 = later.Patch(1, {later.Set({"mute", kChat1}, Mute(true, -1))});
  Answer([&](const Node& q) {
    // Only this collection has content. The other four get the empty default, so they can complete
    // without the missing key.
    if (Attr(q, "name") == "regular") {
      return Result(CollectionNode(WAPatchRegular, 1, false, std::nullopt, {patch1}));
    }
    return SyncReply{};
  });
  // The whole log line with the key ID in hex, which shows both that a request was made and which
  // key it named.
  const std::string request = "Sending key request for app state keys [" + kit::HexEncode(kOtherKeyID) + "]";

  // The key is missing: the fetch fails without a sync-error event and asks
  // the phone for it in the background.
  kit::Error err = cli_->FetchAppState(deadline_, WAPatchRegular, false, false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(kit::Is(err, ErrAppStateKeyNotFound)) << err.text();
  EXPECT_EQ(events_->Count<events::AppStateSyncError>(), 0u);
  // The request is made on a task of its own after the fetch has returned, so the test waits for
  // the line instead of counting it.
  ASSERT_TRUE(WaitLines(request, 1));
  // The send fails in this setup, yet the request counts as made, so the next failure does not
  // repeat it.
  ASSERT_TRUE(WaitLines("Failed to send app state key request: ", 1));

  // A second failure at the same time asks for nothing more.
  EXPECT_TRUE(cli_->FetchAppState(deadline_, WAPatchRegular, false, false));
  // Nothing of the undecodable patch was stored, so the collection still counts as never synced.
  EXPECT_EQ(Stored(WAPatchRegular).Version, 0u);

  // The phone shares the key: it is stored and every collection is
  // fetched; the waiting one resumes and applies its patch.
  WAWebProtobufsE2E::AppStateSyncKeyShare share;
  auto* key = share.add_keys();
  key->mutable_keyid()->set_keyid(kOtherKeyID);
  key->mutable_keydata()->set_keydata(kOtherKeyData);
  key->mutable_keydata()->mutable_fingerprint()->set_rawid(7);
  key->mutable_keydata()->set_timestamp(1700000000000);
  // Counted here so that the two failed fetches above do not enter the comparison below.
  size_t before = Queries().size();
  testsupport::ClientTestPeer(*cli_).app_state_sync().handleAppStateSyncKeyShare(deadline_, share);
  // One query for each of the five collections.
  EXPECT_EQ(Queries().size(), before + PatchNameOrder.size());
  EXPECT_EQ(Stored(WAPatchRegular).Version, 1u);
  // The hash after the resumed fetch is that of the builder which used the shared key, so the
  // patch was really decoded with it.
  EXPECT_EQ(Stored(WAPatchRegular).Hash, later.state().Hash);
  EXPECT_EQ(Settings(kChat1).MutedUntil, store::MuteForeverTime);
  // None of the five had a stored version, so each fetch was a full sync and ended with a
  // completion event.
  EXPECT_EQ(events_->Count<events::AppStateSyncComplete>(), PatchNameOrder.size());
  auto stored = device_->AppStateKeys()->GetAppStateSyncKey(deadline_, kOtherKeyID);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->Data, kOtherKeyData);
  EXPECT_EQ((*stored)->Timestamp, 1700000000000);
  // The fingerprint is stored in its serialized form and compared byte for byte.
  EXPECT_EQ((*stored)->Fingerprint, key->keydata().fingerprint().SerializeAsString());
  // Still a single request line after two failures and the share.
  EXPECT_EQ(Lines(request), 1u);

  // Another key still missing is asked for again only after 24 hours on
  // the client's clock. Last in the test: hours of fake time end the
  // connection's keepalive.
  const std::string third_id = "third-key";
  CollectionBuilder third(WAPatchRegularLow, third_id, std::string(32, '\x33'));
  // The page is put together by hand and given straight to the step that looks for missing keys,
  // so no fetch is needed and the log line is there when the call returns.
  PatchList list;
  list.Name = WAPatchRegularLow;
  list.Patches.push_back(third.Patch(1, {third.Set({"mute", kChat2}, Mute(true, -1))}));
  const std::string third_request = "Sending key request for app state keys [" + kit::HexEncode(third_id) + "]";
  testsupport::ClientTestPeer(*cli_).app_state_sync().requestMissingAppStateKeys(deadline_, list);
  EXPECT_EQ(Lines(third_request), 1u);
  // The calls come 1 hour, 23 hours and 24 hours and one second after the first request. The first
  // two fall within the interval and send nothing; the third exceeds it and gives the second line.
  clock_->Advance(kit::kHour);
  testsupport::ClientTestPeer(*cli_).app_state_sync().requestMissingAppStateKeys(deadline_, list);
  clock_->Advance(22 * kit::kHour);
  testsupport::ClientTestPeer(*cli_).app_state_sync().requestMissingAppStateKeys(deadline_, list);
  EXPECT_EQ(Lines(third_request), 1u);
  clock_->Advance(kit::kHour + kit::kSecond);
  testsupport::ClientTestPeer(*cli_).app_state_sync().requestMissingAppStateKeys(deadline_, list);
  EXPECT_EQ(Lines(third_request), 2u);
}

// A share that answers no request is no reason to fetch synced collections again.
TEST_F(AppSyncTest, ShareOfUnrequestedKeysFetchesOnlyUnsyncedCollections) {
  CollectionBuilder b(WAPatchRegular, kKeyID, kKeyData);
  auto patch1 = b.Patch(1, {b.Set({"mute", kChat1}, Mute(true, -1))});
  Answer([&](const Node& q) {
    if (Attr(q, "name") == "regular") {
      return Result(CollectionNode(WAPatchRegular, 1, false, std::nullopt, {patch1}));
    }
    return SyncReply{};
  });
  // Gives this collection a stored version, which is what makes the share pass it over.
  ASSERT_FALSE(cli_->FetchAppState(deadline_, WAPatchRegular, false, false));
  size_t before = Queries().size();
  WAWebProtobufsE2E::AppStateSyncKeyShare share;
  auto* key = share.add_keys();
  key->mutable_keyid()->set_keyid(kOtherKeyID);
  key->mutable_keydata()->set_keydata(kOtherKeyData);
  // No fetch failed for this key, so it counts as unrequested, and no collection is waiting.
  testsupport::ClientTestPeer(*cli_).app_state_sync().handleAppStateSyncKeyShare(deadline_, share);
  auto queries = Queries();
  // Four queries: five collections less the synced one.
  ASSERT_EQ(queries.size(), before + PatchNameOrder.size() - 1);
  for (size_t i = before; i < queries.size(); i++) EXPECT_NE(Attr(queries[i], "name"), "regular");
}

// Guards the step that makes the processor forget a key after storing it. Without it the processor
// would go on using the key material expanded from the old data.
TEST_F(AppSyncTest, ReplacedKeyIsReadAgain) {
  // A full sync under the stored key caches its expansion.
  CollectionBuilder old_key(WAPatchRegular, kKeyID, kKeyData);
  auto patch1 = old_key.Patch(1, {old_key.Set({"mute", kChat1}, Mute(true, -1))});
  Answer([&](const Node&) { return Result(CollectionNode(WAPatchRegular, 1, false, std::nullopt, {patch1})); });
  ASSERT_FALSE(cli_->FetchAppState(deadline_, WAPatchRegular, false, false));

  // The phone replaces the key under the same ID with newer data; a
  // collection encrypted with it decodes.
  const std::string new_data(32, '\x5a');
  WAWebProtobufsE2E::AppStateSyncKeyShare share;
  auto* key = share.add_keys();
  // The same ID as the key stored in SetUp but with other data, which is also what brings out the
  // warning checked below.
  key->mutable_keyid()->set_keyid(kKeyID);
  key->mutable_keydata()->set_keydata(new_data);
  key->mutable_keydata()->set_timestamp(2);
  // The share also fetches the four collections that were never synced; empty answers keep them
  // out of the way.
  Answer([](const Node&) { return SyncReply{}; });
  testsupport::ClientTestPeer(*cli_).app_state_sync().handleAppStateSyncKeyShare(deadline_, share);
  // Timestamp 1 is from SetUp and 2 from the share. The key was never missing, so it was never
  // requested.
  EXPECT_EQ(Lines("with different data than the stored key (stored ts: 1, new ts: 2, requested: false)"), 1u);

  // Another collection under the same key ID, encrypted with the new data: it can be decoded only
  // if the key is read from the store again.
  CollectionBuilder new_key(WAPatchRegularLow, kKeyID, new_data);
  auto low1 = new_key.Patch(1, {new_key.Set({"pin_v1", kChat2}, Pin(true))});
  Answer([&](const Node&) { return Result(CollectionNode(WAPatchRegularLow, 1, false, std::nullopt, {low1})); });
  ASSERT_FALSE(cli_->FetchAppState(deadline_, WAPatchRegularLow, true, false));
  EXPECT_TRUE(Settings(kChat2).Pinned);
}

TEST_F(AppSyncTest, RecoveryAppliesOnlyNewerVersions) {
  CollectionBuilder b(WAPatchRegular, kKeyID, kKeyData);
  // Sets the version directly, as only the comparison with the recovery's version matters here.
  ASSERT_FALSE(device_->AppState()->PutAppStateVersion(deadline_, "regular", 10, std::string(128, '\0')));
  // Returns the message by value. The caller keeps it in a variable, because the results are
  // passed as pointers into it.
  auto recovery_for = [&](uint64_t version) {
    WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage response;
    auto* result = response.add_peerdataoperationresult();
    result->mutable_syncdsnapshotfatalrecoveryresponse()->set_collectionsnapshot(PinnedChat3Snapshot(version));
    return response;
  };
  auto at10 = recovery_for(10);
  // True although nothing was applied: an outdated recovery is dealt with, not failed.
  EXPECT_TRUE(testsupport::ClientTestPeer(*cli_).handleAppStateRecovery(deadline_, "stanza-1",
                                                                        {&at10.peerdataoperationresult(0)}));
  EXPECT_EQ(Lines("Ignoring app state recovery response for stanza-1 as current version 10 is newer than or equal to "
                  "recovery version 10"),
            1u);
  // An ignored recovery does not claim that a sync was completed.
  EXPECT_EQ(events_->Count<events::AppStateSyncComplete>(), 0u);

  auto at11 = recovery_for(11);
  EXPECT_TRUE(testsupport::ClientTestPeer(*cli_).handleAppStateRecovery(deadline_, "stanza-2",
                                                                        {&at11.peerdataoperationresult(0)}));
  const auto* done = events_->Wait<events::AppStateSyncComplete>(deadline_);
  ASSERT_NE(done, nullptr);
  // Tells this completion from that of an ordinary full sync, which leaves the flag false.
  EXPECT_TRUE(done->Recovery);
  EXPECT_EQ(done->Version, 11u);
  // The stored version is the one named in the snapshot, so the next fetch asks for patches after
  // v11.
  EXPECT_EQ(Stored(WAPatchRegular).Version, 11u);
  EXPECT_TRUE(Settings(kChat3).Pinned);

  // An empty list of results is logged and accepted, so nothing is read from a first element that
  // does not exist.
  EXPECT_TRUE(testsupport::ClientTestPeer(*cli_).handleAppStateRecovery(deadline_, "stanza-3", {}));
  EXPECT_EQ(Lines("No app state recovery data received for stanza-3"), 1u);
}

// The own phone's key share and recovery snapshot arrive as protocol
// messages and reach app-state sync through the receive path: the share's
// keys are stored (on a task of its own) and the collections fetched; the
// snapshot is applied.
TEST_F(AppSyncTest, KeyShareAndRecoveryOfTheOwnPhoneArriveThroughTheReceivePath) {
  types::MessageInfo info;
  const JID own = cli_->Store->GetJID();
  // Chat and sender are both the own account, which is what a message from the user's own phone
  // looks like.
  info.Chat = own.ToNonAD();
  info.Sender = own.ToNonAD();
  info.IsFromMe = true;
  info.ID = "3EB0SHARE";
  size_t before = Queries().size();
  WAWebProtobufsE2E::Message share;
  auto* key = share.mutable_protocolmessage()->mutable_appstatesynckeyshare()->add_keys();
  key->mutable_keyid()->set_keyid(kOtherKeyID);
  key->mutable_keydata()->set_keydata(kOtherKeyData);
  key->mutable_keydata()->set_timestamp(1700000000000);
  EXPECT_FALSE(testsupport::ClientTestPeer(*cli_).receiver().handleProtocolMessage(deadline_, info, share));
  // The share is handled on another task, so its results are polled. The key was not requested,
  // but no collection has been synced yet, so all five are fetched and each ends with a completion
  // event.
  ASSERT_TRUE(testsupport::ClientFixture::WaitUntil([&] {
    auto stored = device_->AppStateKeys()->GetAppStateSyncKey(deadline_, kOtherKeyID);
    return stored.ok() && stored->has_value() && Queries().size() == before + PatchNameOrder.size() &&
           events_->Count<events::AppStateSyncComplete>() == PatchNameOrder.size();
  }));

  CollectionBuilder b(WAPatchRegular, kKeyID, kKeyData);
  WAWebProtobufsE2E::Message recovery;
  auto* response = recovery.mutable_protocolmessage()->mutable_peerdataoperationrequestresponsemessage();
  response->set_peerdataoperationrequesttype(WAWebProtobufsE2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
  response->set_stanzaid("stanza-own");
  // Version 3 is above the stored one, since the empty answers left the collection without
  // content, so the recovery is applied.
  response->add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse()->set_collectionsnapshot(
      PinnedChat3Snapshot(3));
  info.ID = "3EB0RECOVERY";
  // Five completions are already in the log, so the wait below must ask for the next one and not
  // find an earlier one.
  const size_t completed = events_->Count<events::AppStateSyncComplete>();
  EXPECT_FALSE(testsupport::ClientTestPeer(*cli_).receiver().handleProtocolMessage(deadline_, info, recovery));
  const auto* done = events_->Wait<events::AppStateSyncComplete>(deadline_, completed + 1);
  ASSERT_NE(done, nullptr);
  // Confirms that the awaited event came from the recovery and not from a late fetch of the key
  // share.
  EXPECT_TRUE(done->Recovery);
  EXPECT_EQ(Stored(WAPatchRegular).Version, 3u);
  EXPECT_TRUE(Settings(kChat3).Pinned);
}

}  // namespace
}  // namespace chatlane::appstate
