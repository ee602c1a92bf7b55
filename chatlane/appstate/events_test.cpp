// Mutations to events and store updates, on a real session.db.
#include <gtest/gtest.h>

#include "chatlane/appstate/events.h"
#include "chatlane/appstate/testing/fixture.h"
#include "chatlane/store/sqlstore/sqlstore.h"
#include "chatlane/util/log/record.h"

namespace chatlane::appstate {
namespace {

using testing::StoreFixture;
namespace ev = ::chatlane::events;
constexpr auto kSet = serversync::SyncdMutation_SyncdOperation_SET;
constexpr auto kRemove = serversync::SyncdMutation_SyncdOperation_REMOVE;

Mutation M(SyncdOperation op, std::vector<std::string> index, syncaction::SyncActionValue value = {}) {
  Mutation m;
  m.Operation = op;
  m.Index = std::move(index);
  value.set_timestamp(1700000000000);
  m.Action = std::make_shared<const syncaction::SyncActionValue>(std::move(value));
  m.IndexMAC = std::string(32, 'i');
  m.ValueMAC = std::string(32, 'v');
  m.PatchVersion = 7;
  return m;
}

class Records : public waLog::RecordLogger {
 public:
  bool Enabled(waLog::RecordLevel) const override { return true; }
  void Record(waLog::RecordLevel, std::string_view message, std::vector<waLog::Field> fields) override {
    messages.emplace_back(message);
    last = std::move(fields);
  }
  std::vector<std::string> messages;
  std::vector<waLog::Field> last;
};

struct Fixture : StoreFixture {
  MutationEvents events;
  Fixture() {
    events.Store = device;
    events.Log = log;
    // The client sets the send area's salt operations; here the store's.
    events.StoreNCTSalt = [this](const kit::Context& c, std::string_view salt) {
      return salt.empty() ? kit::Error() : device->NCTSalt()->PutNCTSalt(c, salt);
    };
    events.ClearNCTSalt = [this](const kit::Context& c) { return device->NCTSalt()->DeleteNCTSalt(c); };
  }
  std::vector<ev::Event> Collect(std::vector<Mutation> ms, bool full_sync = false, const char* name = "regular") {
    std::vector<ev::Event> out;
    EXPECT_FALSE(events.collectEventsToDispatch(ctx, WAPatchName(name), std::move(ms), full_sync, &out));
    return out;
  }
};

const types::JID kChat = *types::ParseJID("5511912345678@s.whatsapp.net");

TEST(AppStateEvents, ChatSettingsAndContactsReachTheStore) {
  Fixture f;
  syncaction::SyncActionValue forever, unmuted, pinned, archived, contact;
  forever.mutable_muteaction()->set_muted(true);
  forever.mutable_muteaction()->set_muteendtimestamp(-1);
  unmuted.mutable_muteaction()->set_muted(false);
  pinned.mutable_pinaction()->set_pinned(true);
  archived.mutable_archivechataction()->set_archived(true);
  contact.mutable_contactaction()->set_firstname("Ana");
  contact.mutable_contactaction()->set_fullname("Ana Souza");
  std::string chat = kChat.String();

  auto out = f.Collect({M(kSet, {"mute", chat}, forever), M(kSet, {"pin_v1", chat}, pinned),
                        M(kSet, {"archive", chat}, archived), M(kSet, {"contact", chat}, contact)});
  ASSERT_EQ(out.size(), 8u);  // AppState and the typed event for each
  ASSERT_NE(ev::Get<ev::AppState>(out[0]), nullptr);
  const ev::Mute* mute = ev::Get<ev::Mute>(out[1]);
  ASSERT_NE(mute, nullptr);
  EXPECT_EQ(mute->JID, kChat);
  EXPECT_EQ(mute->Timestamp.UnixMilli(), 1700000000000);
  EXPECT_EQ(mute->Action->muteendtimestamp(), -1);
  auto settings = f.device->ChatSettings()->GetChatSettings(f.ctx, kChat).value();
  EXPECT_EQ(settings.MutedUntil, store::MuteForeverTime);
  EXPECT_TRUE(settings.Pinned);
  EXPECT_TRUE(settings.Archived);
  auto info = f.device->Contacts()->GetContact(f.ctx, kChat).value();
  EXPECT_EQ(info.FirstName, "Ana");
  EXPECT_EQ(info.FullName, "Ana Souza");

  // Unmuting stores the zero time; removing a contact empties its names and
  // emits Contact without an action; removing a mute does nothing.
  out = f.Collect(
      {M(kSet, {"mute", chat}, unmuted), M(kRemove, {"contact", chat}, contact), M(kRemove, {"mute", chat}, forever)});
  ASSERT_EQ(out.size(), 3u);
  const ev::Contact* removed = ev::Get<ev::Contact>(out[2]);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->Action, nullptr);
  EXPECT_TRUE(f.device->ChatSettings()->GetChatSettings(f.ctx, kChat)->MutedUntil.IsZero());
  EXPECT_EQ(f.device->Contacts()->GetContact(f.ctx, kChat)->FullName, "");
}

// A REMOVE goes on only for a contact, and then with no action: neither the
// record's action nor its timestamp reaches the event, whatever value the
// record still carries. Every other REMOVE yields no event and changes no
// setting.
TEST(AppStateEvents, RemovesCarryNoActionAndNoTime) {
  const std::string chat = kChat.String();
  syncaction::SyncActionValue value;
  value.mutable_contactaction()->set_fullname("Ana Souza");
  value.mutable_muteaction()->set_muted(true);
  value.mutable_pinaction()->set_pinned(true);
  value.mutable_archivechataction()->set_archived(true);
  value.mutable_pushnamesetting()->set_name("Removed");
  const std::vector<std::vector<std::string>> cases = {
      {"contact", chat},
      {"mute", chat},
      {"pin_v1", chat},
      {"archive", chat},
      {"star", chat, "ID1", "1", "0"},
      {"deleteMessageForMe", chat, "ID1", "1", "0"},
      {"clearChat", chat},
      {"deleteChat", chat},
      {"markChatAsRead", chat},
      {"userStatusMute", chat},
      {"label_edit", "L1"},
      {"label_jid", "L1", chat},
      {"label_message", "L1", chat, "MID", "0", "0"},
      {"setting_pushName"},
      {"setting_unarchiveChats"},
      {"wasa_root_secret", "867051314767696@bot"},
  };
  for (const auto& index : cases) {
    SCOPED_TRACE(::testing::PrintToString(index));
    Fixture f;
    auto out = f.Collect({M(kRemove, index, value)});
    auto settings = f.device->ChatSettings()->GetChatSettings(f.ctx, kChat).value();
    EXPECT_FALSE(settings.Pinned);
    EXPECT_FALSE(settings.Archived);
    EXPECT_TRUE(settings.MutedUntil.IsZero());
    EXPECT_EQ(f.device->PushName, "");
    if (index[0] != "contact") {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);  // no AppState for a REMOVE
    const ev::Contact* removed = ev::Get<ev::Contact>(out[0]);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->JID, kChat);
    EXPECT_EQ(removed->Action, nullptr);
    EXPECT_EQ(removed->Timestamp.UnixMilli(), 0);
    EXPECT_EQ(f.device->Contacts()->GetContact(f.ctx, kChat)->FullName, "");
  }
}

TEST(AppStateEvents, IndexShapesTable) {
  Fixture f;
  std::string chat = kChat.String();
  struct Case {
    std::vector<std::string> index;
    size_t events;  // AppState plus the typed one
    std::function<void(const ev::Event&)> check;
  } cases[] = {
      {{"star", chat, "ID1", "1"}, 1, nullptr},
      {{"star", chat, "ID1", "1", "0"},
       2,
       [](const ev::Event& e) {
         auto* s = ev::Get<ev::Star>(e);
         ASSERT_NE(s, nullptr);
         EXPECT_TRUE(s->IsFromMe);
         EXPECT_TRUE(s->SenderJID.IsEmpty());
         EXPECT_EQ(s->MessageID, "ID1");
       }},
      {{"deleteMessageForMe", chat, "ID2", "0", "5511@s.whatsapp.net"},
       2,
       [](const ev::Event& e) { EXPECT_EQ(ev::Get<ev::DeleteForMe>(e)->SenderJID.User, "5511"); }},
      {{"deleteChat", chat, "1"}, 2, [](const ev::Event& e) { EXPECT_TRUE(ev::Get<ev::DeleteChat>(e)->DeleteMedia); }},
      {{"clearChat", chat, "x", "1"},
       2,
       [](const ev::Event& e) { EXPECT_TRUE(ev::Get<ev::ClearChat>(e)->DeleteMedia); }},
      {{"clearChat", chat}, 2, [](const ev::Event& e) { EXPECT_FALSE(ev::Get<ev::ClearChat>(e)->DeleteMedia); }},
      {{"markChatAsRead", chat}, 2, [](const ev::Event& e) { EXPECT_NE(ev::Get<ev::MarkChatAsRead>(e), nullptr); }},
      {{"userStatusMute", chat}, 2, [](const ev::Event& e) { EXPECT_NE(ev::Get<ev::UserStatusMute>(e), nullptr); }},
      {{"label_edit", "L1"}, 2, [](const ev::Event& e) { EXPECT_EQ(ev::Get<ev::LabelEdit>(e)->LabelID, "L1"); }},
      {{"label_edit"}, 1, nullptr},
      {{"label_jid", "L2", chat},
       2,
       [&](const ev::Event& e) { EXPECT_EQ(ev::Get<ev::LabelAssociationChat>(e)->JID, kChat); }},
      {{"label_message", "L3", chat, "MID", "0", "0"},
       2,
       [](const ev::Event& e) { EXPECT_EQ(ev::Get<ev::LabelAssociationMessage>(e)->MessageID, "MID"); }},
      {{"label_message", "L3", chat, "MID"}, 1, nullptr},
      {{"setting_unarchiveChats"},
       2,
       [](const ev::Event& e) { EXPECT_NE(ev::Get<ev::UnarchiveChatsSetting>(e), nullptr); }},
      {{"nct_salt_sync", "x"}, 1, nullptr},
      {{"something_new", chat}, 1, nullptr},
      {{}, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.index));
    auto out = f.Collect({M(kSet, c.index)});
    ASSERT_EQ(out.size(), c.events);
    if (c.check) c.check(out[1]);
  }
}

TEST(AppStateEvents, PushNameSaltAndRootSecrets) {
  Fixture f;
  auto records = std::make_shared<Records>();
  kit::Context ctx = waLog::WithRecordLogger(f.ctx, records);
  syncaction::SyncActionValue push, salt, secrets;
  push.mutable_pushnamesetting()->set_name("Velmo");
  salt.mutable_nctsaltsyncaction()->set_salt("salty");
  auto add = [&](const char* id, int64_t epoch, bool active) {
    auto* e = secrets.mutable_wasarootsecretaction()->add_secrets();
    e->set_id(id);
    e->set_rootsecret(std::string(32, id[0]));
    e->set_epoch(epoch);
    e->set_status(active ? syncaction::WASARootSecretAction_RootSecretEntry_Status_ACTIVE
                         : syncaction::WASARootSecretAction_RootSecretEntry_Status_INACTIVE);
  };
  add("a3", 3, true);
  add("b5", 5, true);
  add("c9", 9, false);
  std::vector<ev::Event> out;
  ASSERT_FALSE(f.events.collectEventsToDispatch(ctx, WAPatchName("regular"),
                                                {M(kSet, {"setting_pushName"}, push), M(kSet, {"nct_salt_sync"}, salt),
                                                 M(kSet, {"wasa_root_secret", "867051314767696@bot"}, secrets)},
                                                false, &out));
  EXPECT_EQ(out.size(), 4u);  // three AppState, one PushNameSetting
  EXPECT_EQ(f.device->PushName, "Velmo");
  EXPECT_EQ(f.container->GetFirstDevice(f.ctx).value()->PushName, "Velmo");
  EXPECT_EQ(f.device->NCTSalt()->GetNCTSalt(f.ctx).value(), "salty");
  auto bot = *types::ParseJID("867051314767696@bot");
  EXPECT_EQ(f.device->ChatSettings()->GetWASARootSecretID(f.ctx, bot).value(), "b5");
  EXPECT_EQ(f.device->MsgSecrets()->GetMessageSecret(f.ctx, bot, f.device->GetLID(), "c9")->Secret,
            std::string(32, 'c'));
  ASSERT_FALSE(records->messages.empty());
  EXPECT_EQ(records->messages.front(), "Received app state mutation");
  EXPECT_EQ(records->messages.back(), "Stored WASA root secrets from app state");

  // A REMOVE clears the salt.
  ASSERT_FALSE(
      f.events.collectEventsToDispatch(ctx, WAPatchName("regular"), {M(kRemove, {"nct_salt_sync"})}, false, nullptr));
  EXPECT_EQ(f.device->NCTSalt()->GetNCTSalt(f.ctx).value(), "");
}

// The pieces the other tests leave out: a mute until a given time, the
// full-sync flag on the typed event, a "label_jid" too short for an event,
// an NCT salt mutation with no salt operations set (logged, no event), and
// a mutation handled with no store at all (its event only).
TEST(AppStateEvents, MuteTimeFullSyncShortLabelNoSaltOperationsNoStore) {
  Fixture f;
  const std::string chat = kChat.String();
  syncaction::SyncActionValue until;
  until.mutable_muteaction()->set_muted(true);
  until.mutable_muteaction()->set_muteendtimestamp(1700000100000);
  auto out = f.Collect({M(kSet, {"mute", chat}, until)}, /*full_sync=*/true);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(ev::Get<ev::Mute>(out[1])->FromFullSync);
  EXPECT_EQ(f.device->ChatSettings()->GetChatSettings(f.ctx, kChat)->MutedUntil.UnixMilli(), 1700000100000);

  EXPECT_EQ(f.Collect({M(kSet, {"label_jid", "L2"})}).size(), 1u);

  f.events.StoreNCTSalt = nullptr;
  f.events.ClearNCTSalt = nullptr;
  syncaction::SyncActionValue salt;
  salt.mutable_nctsaltsyncaction()->set_salt("salty");
  EXPECT_EQ(f.Collect({M(kSet, {"nct_salt_sync"}, salt), M(kRemove, {"nct_salt_sync"})}).size(), 1u);
  EXPECT_TRUE(f.log->Contains("Failed to update NCT salt from app state mutation: no NCT salt operations"));

  MutationEvents bare;
  syncaction::SyncActionValue push;
  push.mutable_pushnamesetting()->set_name("Nobody");
  for (const Mutation& m : {M(kSet, {"mute", chat}, until), M(kSet, {"setting_pushName"}, push),
                            M(kSet, {"contact", chat}), M(kSet, {"wasa_root_secret", "867051314767696@bot"})}) {
    SCOPED_TRACE(m.Index[0]);
    auto event = bare.dispatchAppState(f.ctx, WAPatchName("regular"), false, m);
    EXPECT_EQ(event.has_value(), m.Index[0] != "wasa_root_secret");
  }
  EXPECT_EQ(f.device->PushName, "");
}

// A device store whose transactions cannot begin (as when another process
// holds the database's write lock past the busy timeout).
class RefusingTxStore : public sqlstore::SQLStore {
 public:
  using SQLStore::SQLStore;
  kit::Error DoDecryptionTxn(const kit::Context&, const std::function<kit::Error(const kit::Context&)>&) override {
    return kit::NewError("database is locked");
  }
};

// A device store whose transactions run their function and then fail to
// commit (as on a full disk): everything the function wrote is rolled back.
class FailingCommitStore : public sqlstore::SQLStore {
 public:
  using SQLStore::SQLStore;
  kit::Error DoDecryptionTxn(const kit::Context& ctx,
                             const std::function<kit::Error(const kit::Context&)>& fn) override {
    return SQLStore::DoDecryptionTxn(ctx, [&](const kit::Context& tx) -> kit::Error {
      TRY(fn(tx));
      return kit::NewError("disk I/O error");
    });
  }
};

// How the walk's transaction goes, and whether the caller's context has
// already ended when the walk is called.
enum class TxFault { kNone, kRefusedBegin, kFailedCommit };
struct WalkFault {
  const char* name;
  TxFault tx;
  bool ended;
};
constexpr WalkFault kWalkFaults[] = {
    {"no fault", TxFault::kNone, false},
    {"ended context", TxFault::kNone, true},
    {"refused begin", TxFault::kRefusedBegin, false},
    {"refused begin, ended context", TxFault::kRefusedBegin, true},
    {"failed commit", TxFault::kFailedCommit, false},
    {"failed commit, ended context", TxFault::kFailedCommit, true},
};

// Sets the fault up on `f`; returns the context to call the walk with,
// which carries `records`.
kit::Context SetUpFault(Fixture& f, const WalkFault& fault, const std::shared_ptr<Records>& records) {
  kit::Context ctx = waLog::WithRecordLogger(f.ctx, records);
  if (fault.ended) {
    auto [ended, cancel] = kit::WithCancel(ctx);
    cancel();
    ctx = ended;
  }
  const std::string our = f.device->GetJID().String();
  if (fault.tx == TxFault::kRefusedBegin) {
    f.device->SetAllStores(std::make_shared<RefusingTxStore>(f.container->db(), our));
  } else if (fault.tx == TxFault::kFailedCommit) {
    f.device->SetAllStores(std::make_shared<FailingCommitStore>(f.container->db(), our));
  }
  return ctx;
}

// The walk's own transaction error, as logged; empty for none.
std::string TxLine(TxFault tx) {
  switch (tx) {
    case TxFault::kRefusedBegin:
      return "Failed to update device store after app state mutation: database is locked";
    case TxFault::kFailedCommit:
      return "Failed to update device store after app state mutation: disk I/O error";
    case TxFault::kNone:
      break;
  }
  return "";
}

// The page's version and MACs are stored before its mutations are walked,
// so the walk gives every event whatever happens to it, each mutation's
// record written once and each event once. Its transaction runs to its end
// even when the caller's context has ended. Without that transaction (one
// that cannot begin, or whose commit fails and rolls the page back) the
// updates go to the store one by one on the caller's context: all of them
// while it lasts, none once it has ended, each failure logged.
TEST(AppStateEvents, WalkEndsWhateverHappensToItsTransactionOrContext) {
  const std::string chat = kChat.String();
  for (const auto& fault : kWalkFaults) {
    SCOPED_TRACE(fault.name);
    Fixture f;
    auto records = std::make_shared<Records>();
    kit::Context ctx = SetUpFault(f, fault, records);
    syncaction::SyncActionValue pinned, push, contact;
    pinned.mutable_pinaction()->set_pinned(true);
    push.mutable_pushnamesetting()->set_name("Velmo");
    contact.mutable_contactaction()->set_fullname("Ana Souza");
    std::vector<ev::Event> out;
    ASSERT_FALSE(f.events.collectEventsToDispatch(
        ctx, WAPatchName("regular"),
        {M(kSet, {"pin_v1", chat}, pinned), M(kSet, {"setting_pushName"}, push), M(kSet, {"contact", chat}, contact)},
        false, &out));

    ASSERT_EQ(out.size(), 6u);
    const ev::AppState* first = ev::Get<ev::AppState>(out[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Index, (std::vector<std::string>{"pin_v1", chat}));
    EXPECT_NE(ev::Get<ev::Pin>(out[1]), nullptr);
    EXPECT_NE(ev::Get<ev::PushNameSetting>(out[3]), nullptr);
    const ev::Contact* named = ev::Get<ev::Contact>(out[5]);
    ASSERT_NE(named, nullptr);
    ASSERT_NE(named->Action, nullptr);
    EXPECT_EQ(named->Action->fullname(), "Ana Souza");
    EXPECT_EQ(records->messages.size(), 3u);

    const bool stored = !fault.ended || fault.tx == TxFault::kNone;
    EXPECT_EQ(f.device->ChatSettings()->GetChatSettings(f.ctx, kChat)->Pinned, stored);
    EXPECT_EQ(f.container->GetFirstDevice(f.ctx).value()->PushName, stored ? "Velmo" : "");
    EXPECT_EQ(f.device->Contacts()->GetContact(f.ctx, kChat)->FullName, stored ? "Ana Souza" : "");

    const std::string tx_line = TxLine(fault.tx);
    // The transaction's own line, then one per update that failed (the pin
    // and the contact; the push name's save has a line of its own).
    EXPECT_EQ(f.log->Count("Failed to update device store after app state mutation: "),
              (tx_line.empty() ? 0u : 1u) + (stored ? 0u : 2u));
    if (!tx_line.empty()) {
      EXPECT_TRUE(f.log->Contains(tx_line));
    }
    EXPECT_EQ(f.log->Count("Failed to save device store after updating push name: "), stored ? 0u : 1u);
  }
}

// The contact snapshot of a full sync goes in one bulk call in every one of
// those cases too: stored with the other settings while the caller's
// context lasts, and when the call fails once the walk's transaction is
// gone, its failure is the error returned and nothing of the page is
// stored.
TEST(AppStateEvents, BulkContactsWhateverHappensToTheTransactionOrContext) {
  const types::JID one = *types::ParseJID("1@s.whatsapp.net");
  const types::JID two = *types::ParseJID("2@s.whatsapp.net");
  for (const auto& fault : kWalkFaults) {
    SCOPED_TRACE(fault.name);
    Fixture f;
    auto records = std::make_shared<Records>();
    kit::Context ctx = SetUpFault(f, fault, records);
    syncaction::SyncActionValue a, b, pinned;
    a.mutable_contactaction()->set_fullname("A");
    b.mutable_contactaction()->set_fullname("B");
    pinned.mutable_pinaction()->set_pinned(true);
    std::vector<ev::Event> out;
    kit::Error err = f.events.collectEventsToDispatch(
        ctx, WAPatchName("critical_unblock_low"),
        {M(kSet, {"contact", one.String()}, a), M(kSet, {"pin_v1", kChat.String()}, pinned),
         M(kSet, {"contact", two.String()}, b)},
        true, &out);

    const bool stored = !fault.ended || fault.tx == TxFault::kNone;
    EXPECT_EQ(f.log->Count("Mass inserting app state snapshot with 2 contacts into the store"), 1u);
    EXPECT_EQ(f.device->Contacts()->GetContact(f.ctx, one)->FullName, stored ? "A" : "");
    EXPECT_EQ(f.device->Contacts()->GetContact(f.ctx, two)->FullName, stored ? "B" : "");
    EXPECT_EQ(f.device->ChatSettings()->GetChatSettings(f.ctx, kChat)->Pinned, stored);
    if (stored) {
      EXPECT_FALSE(err) << err.text();
      ASSERT_EQ(out.size(), 2u);  // the pin's AppState and Pin; no contact events
      EXPECT_NE(ev::Get<ev::Pin>(out[1]), nullptr);
      EXPECT_EQ(records->messages.size(), 1u);  // the pin's, once
    } else {
      EXPECT_EQ(err.text(), "failed to update contact store with data from snapshot: context canceled");
      EXPECT_TRUE(out.empty());
    }
    const std::string tx_line = TxLine(fault.tx);
    EXPECT_EQ(f.log->Count("Failed to update device store after app state mutation: "), tx_line.empty() ? 0u : 1u);
  }
}

TEST(AppStateEvents, FullSyncOfContactsGoesInBulk) {
  for (bool emit : {false, true}) {
    SCOPED_TRACE(emit);
    Fixture f;
    f.events.EmitAppStateEventsOnFullSync = emit;
    syncaction::SyncActionValue a, b;
    a.mutable_contactaction()->set_fullname("A");
    b.mutable_contactaction()->set_fullname("B");
    std::vector<ev::Event> out;
    ASSERT_FALSE(f.events.collectEventsToDispatch(
        f.ctx, WAPatchName("critical_unblock_low"),
        {M(kSet, {"contact", "1@s.whatsapp.net"}, a), M(kSet, {"contact", "2@s.whatsapp.net"}, b)}, true,
        emit ? &out : nullptr));
    EXPECT_EQ(out.size(), emit ? 4u : 0u);
    EXPECT_EQ(f.log->Contains("Mass inserting app state snapshot with 2 contacts"), !emit);
    EXPECT_EQ(f.device->Contacts()->GetContact(f.ctx, *types::ParseJID("2@s.whatsapp.net"))->FullName, "B");
  }
}

}  // namespace
}  // namespace chatlane::appstate
