#include "chatlane/store/sqlstore/lidmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chatlane/store/sqlstore/container.h"
#include "chatlane/store/sqlstore/testing.h"
#include "chatlane/util/log/record.h"

namespace chatlane::sqlstore {
namespace {

using types::JID;

JID PN(const std::string& u, uint16_t device = 0) {
  JID j = types::NewJID(u, types::DefaultUserServer);
  j.Device = device;
  return j;
}
JID LID(const std::string& u, uint16_t device = 0) {
  JID j = types::NewJID(u, types::HiddenUserServer);
  j.Device = device;
  return j;
}

class LIDMapTest : public ::testing::Test {
 protected:
  testing::TempDB t_;
  CachedLIDMap map_{t_.db()};
  kit::Context ctx_;

  int64_t Rows() { return t_.Count("SELECT COUNT(*) FROM chatlane_lid_map"); }
};

TEST_F(LIDMapTest, RefusesWrongServers) {
  JID group = types::NewJID("123-456", types::GroupServer);
  EXPECT_EQ(map_.GetLIDForPN(ctx_, group).error().text(), "invalid GetLIDForPN call with non-PN JID 123-456@g.us");
  EXPECT_EQ(map_.GetPNForLID(ctx_, PN("1")).error().text(),
            "invalid GetPNForLID call with non-LID JID 1@s.whatsapp.net");
  EXPECT_EQ(map_.PutLIDMapping(ctx_, PN("1"), LID("2")).text(), "invalid PutLIDMapping call 1@s.whatsapp.net/2@lid");
}

TEST_F(LIDMapTest, LookupsKeepTheAskedDeviceAndCacheMisses) {
  ASSERT_FALSE(map_.PutLIDMapping(ctx_, LID("900"), PN("111")));
  auto lid = map_.GetLIDForPN(ctx_, PN("111", 5));
  ASSERT_TRUE(lid.ok());
  EXPECT_EQ(lid->String(), "900:5@lid");
  EXPECT_EQ(map_.GetPNForLID(ctx_, LID("900"))->String(), "111@s.whatsapp.net");

  EXPECT_TRUE(map_.GetLIDForPN(ctx_, PN("222"))->IsEmpty());
  // The miss is cached: a row written behind the map's back is not seen.
  ASSERT_TRUE(t_.db()->Exec(ctx_, "INSERT INTO chatlane_lid_map VALUES ('901', '222')").ok());
  EXPECT_TRUE(map_.GetLIDForPN(ctx_, PN("222"))->IsEmpty());
  ASSERT_FALSE(map_.PutLIDMapping(ctx_, LID("901"), PN("222")));
  EXPECT_EQ(map_.GetLIDForPN(ctx_, PN("222"))->String(), "901@lid");
}

TEST_F(LIDMapTest, NewPairsReplaceOldOnesBothWays) {
  ASSERT_FALSE(map_.PutLIDMapping(ctx_, LID("L1"), PN("P")));
  ASSERT_FALSE(map_.PutLIDMapping(ctx_, LID("L2"), PN("P")));
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(map_.GetLIDForPN(ctx_, PN("P"))->User, "L2");
  EXPECT_TRUE(map_.GetPNForLID(ctx_, LID("L1"))->IsEmpty());

  ASSERT_FALSE(map_.PutLIDMapping(ctx_, LID("L"), PN("P1")));
  ASSERT_FALSE(map_.PutLIDMapping(ctx_, LID("L"), PN("P2")));
  EXPECT_EQ(map_.GetPNForLID(ctx_, LID("L"))->User, "P2");
  EXPECT_TRUE(map_.GetLIDForPN(ctx_, PN("P1"))->IsEmpty());
}

TEST_F(LIDMapTest, StoringACachedPairTouchesNothing) {
  ASSERT_FALSE(map_.PutLIDMapping(ctx_, LID("L"), PN("P")));
  ASSERT_TRUE(t_.db()->Exec(ctx_, "DELETE FROM chatlane_lid_map").ok());
  ASSERT_FALSE(map_.PutLIDMapping(ctx_, LID("L"), PN("P")));
  EXPECT_EQ(Rows(), 0);  // answered from memory
}

TEST_F(LIDMapTest, ManyMappingsDropInvalidAndDuplicateEntries) {
  ASSERT_FALSE(map_.PutManyLIDMappings(ctx_, {{LID("1"), PN("10")},
                                              {PN("20"), LID("2")},  // swapped: dropped
                                              {LID("3"), PN("30")},
                                              {LID("1"), PN("10")}}));
  EXPECT_EQ(Rows(), 2);
  std::unordered_map<JID, JID> got;
  ASSERT_FALSE(
      map_.GetManyLIDsForPNs(ctx_, {PN("10", 3), PN("30"), PN("40"), LID("1"), types::NewJID("g", "g.us")}, &got));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got[PN("10", 3)].String(), "1:3@lid");
  EXPECT_EQ(got[PN("30")].String(), "3@lid");
}

// Keeps every record written as "LEVEL message key=value ...".
class Records : public waLog::RecordLogger {
 public:
  bool Enabled(waLog::RecordLevel) const override { return true; }
  void Record(waLog::RecordLevel level, std::string_view message, std::vector<waLog::Field> fields) override {
    std::string line = (level == waLog::RecordLevel::kDebug ? "DEBUG " : "OTHER ") + std::string(message);
    for (const auto& f : fields) line += " " + f.Key + "=" + std::get<std::string>(f.Value);
    records.push_back(std::move(line));
  }
  std::vector<std::string> records;
};

// Each dropped entry is logged at debug level with both JIDs; a kept one is
// not. The context's record logger takes the records when it carries one,
// the map's own logger the lines otherwise.
TEST_F(LIDMapTest, DroppedEntriesAreLoggedAtDebugLevel) {
  struct Case {
    std::string name;
    LIDMapping entry;
    std::string lid, pn;  // empty: kept, nothing logged
  };
  const std::vector<Case> cases = {
      {"valid", {LID("1"), PN("10")}, "", ""},
      {"swapped", {PN("20"), LID("2")}, "20@s.whatsapp.net", "2@lid"},
      {"group as phone number", {LID("3"), types::NewJID("30-1", types::GroupServer)}, "3@lid", "30-1@g.us"},
      {"hosted LID", {types::NewJID("4", types::HostedLIDServer), PN("40")}, "4@hosted.lid", "40@s.whatsapp.net"},
      {"empty LID", {JID(), PN("50")}, "", "50@s.whatsapp.net"},
  };
  for (bool with_records : {false, true}) {
    testing::TempDB t;
    auto lines = std::make_shared<testing::CaptureLogger>();
    auto records = std::make_shared<Records>();
    CachedLIDMap map(t.db(), lines);
    kit::Context ctx = with_records ? waLog::WithRecordLogger(ctx_, records) : ctx_;
    std::vector<LIDMapping> entries;
    std::vector<std::string> want;
    for (const Case& tc : cases) {
      entries.push_back(tc.entry);
      if (tc.name == "valid") continue;
      want.push_back(with_records ? "DEBUG Ignoring invalid entry in PutManyLIDMappings entry_lid=" + tc.lid +
                                        " entry_pn=" + tc.pn
                                  : "DEBUG Ignoring invalid entry in PutManyLIDMappings (entry_lid " + tc.lid +
                                        ", entry_pn " + tc.pn + ")");
    }
    ASSERT_FALSE(map.PutManyLIDMappings(ctx, entries)) << with_records;
    EXPECT_EQ(t.Count("SELECT COUNT(*) FROM chatlane_lid_map"), 1) << with_records;
    EXPECT_EQ(with_records ? records->records : lines->lines, want) << with_records;
    EXPECT_TRUE((with_records ? lines->lines : records->records).empty()) << with_records;
  }
}

// The container's map logs to the container's logger.
TEST(ContainerLIDMapTest, LogsToTheContainersLogger) {
  kit::testing::TempDir dir("chatlane-lidmap");
  auto lines = std::make_shared<testing::CaptureLogger>();
  auto c = Container::New(kit::Background(), dir.File("session.db"), lines);
  ASSERT_TRUE(c.ok()) << c.error().text();
  lines->lines.clear();
  ASSERT_FALSE((*c)->LIDMap()->PutManyLIDMappings(kit::Background(), {{PN("20"), LID("2")}}));
  EXPECT_EQ(lines->lines, (std::vector<std::string>{"DEBUG Ignoring invalid entry in PutManyLIDMappings "
                                                    "(entry_lid 20@s.whatsapp.net, entry_pn 2@lid)"}));
}

TEST_F(LIDMapTest, RolledBackWritesLeaveNoCacheEntries) {
  kit::Error err = t_.db()->DoTx(ctx_, [&](const kit::Context& tx) -> kit::Error {
    TRY(map_.PutLIDMapping(tx, LID("L"), PN("P")));
    auto inside = map_.GetLIDForPN(tx, PN("P"));  // the transaction sees its own row
    EXPECT_EQ(inside->User, "L");
    return kit::NewError("abort");
  });
  EXPECT_EQ(err.text(), "abort");
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(map_.GetLIDForPN(ctx_, PN("P"))->IsEmpty());
  EXPECT_TRUE(map_.GetPNForLID(ctx_, LID("L"))->IsEmpty());

  ASSERT_FALSE(t_.db()->DoTx(ctx_, [&](const kit::Context& tx) { return map_.PutLIDMapping(tx, LID("L"), PN("Q")); }));
  EXPECT_EQ(map_.GetLIDForPN(ctx_, PN("Q"))->User, "L");
}

// A put of a pair, once committed, makes the many-LID lookup give the LID; a
// rolled-back put leaves the phone number unknown. Inside the put's
// transaction the lookup sees the transaction's own pair.
TEST(LIDMapManyTest, ManyLookupsFollowThePuts) {
  using Put = std::function<kit::Error(CachedLIDMap&, const kit::Context&)>;
  const std::vector<LIDMapping> both = {{LID("L"), PN("P")}, {LID("M"), PN("Q")}};
  struct Case {
    std::string name;
    Put put;
    bool in_tx;
    bool commits;
    std::map<std::string, std::string> want;  // asked JID -> LID text after the put
  };
  const std::vector<Case> cases = {
      {"direct",
       [](CachedLIDMap& m, const kit::Context& c) { return m.PutLIDMapping(c, LID("L"), PN("P")); },
       false,
       true,
       {{"P:2@s.whatsapp.net", "L:2@lid"}}},
      {"many",
       [&](CachedLIDMap& m, const kit::Context& c) { return m.PutManyLIDMappings(c, both); },
       false,
       true,
       {{"P:2@s.whatsapp.net", "L:2@lid"}, {"Q@s.whatsapp.net", "M@lid"}}},
      {"direct, committed transaction",
       [](CachedLIDMap& m, const kit::Context& c) { return m.PutLIDMapping(c, LID("L"), PN("P")); },
       true,
       true,
       {{"P:2@s.whatsapp.net", "L:2@lid"}}},
      {"many, committed transaction",
       [&](CachedLIDMap& m, const kit::Context& c) { return m.PutManyLIDMappings(c, both); },
       true,
       true,
       {{"P:2@s.whatsapp.net", "L:2@lid"}, {"Q@s.whatsapp.net", "M@lid"}}},
      {"direct, rolled-back transaction",
       [](CachedLIDMap& m, const kit::Context& c) { return m.PutLIDMapping(c, LID("L"), PN("P")); },
       true,
       false,
       {}},
      {"many, rolled-back transaction",
       [&](CachedLIDMap& m, const kit::Context& c) { return m.PutManyLIDMappings(c, both); },
       true,
       false,
       {}},
  };
  const kit::Context ctx;
  const std::vector<JID> asked = {PN("P", 2), PN("Q")};
  auto texts = [](const std::unordered_map<JID, JID>& got) {
    std::map<std::string, std::string> out;
    for (const auto& [pn, lid] : got) out[pn.String()] = lid.String();
    return out;
  };
  for (const Case& tc : cases) {
    testing::TempDB t;
    CachedLIDMap map(t.db());
    std::unordered_map<JID, JID> got;
    ASSERT_FALSE(map.GetManyLIDsForPNs(ctx, asked, &got)) << tc.name;
    EXPECT_TRUE(got.empty()) << tc.name;

    if (!tc.in_tx) {
      ASSERT_FALSE(tc.put(map, ctx)) << tc.name;
    } else {
      kit::Error err = t.db()->DoTx(ctx, [&](const kit::Context& tx) -> kit::Error {
        TRY(tc.put(map, tx));
        std::unordered_map<JID, JID> inside;
        EXPECT_FALSE(map.GetManyLIDsForPNs(tx, asked, &inside)) << tc.name;
        EXPECT_EQ(inside.count(PN("P", 2)) ? inside[PN("P", 2)].String() : "", "L:2@lid") << tc.name;
        return tc.commits ? kit::Error() : kit::NewError("abort");
      });
      EXPECT_EQ(err.text(), tc.commits ? "" : "abort") << tc.name;
    }
    ASSERT_FALSE(map.GetManyLIDsForPNs(ctx, asked, &got)) << tc.name;
    EXPECT_EQ(texts(got), tc.want) << tc.name;
    EXPECT_EQ(t.Count("SELECT COUNT(*) FROM chatlane_lid_map"), static_cast<int64_t>(tc.want.size())) << tc.name;
  }
}

// The many-LID lookup asks the table again for a phone number cached as
// unknown, and neither returns nor caches one without a row: rows written
// behind the map's back are found by the next lookup of either kind.
TEST_F(LIDMapTest, ManyLookupsAskAgainForUnknownPhoneNumbers) {
  EXPECT_TRUE(map_.GetLIDForPN(ctx_, PN("P"))->IsEmpty());  // cached as unknown
  const std::vector<JID> asked = {PN("P", 4), PN("Q")};
  std::unordered_map<JID, JID> got;
  for (int round = 0; round < 2; round++) {
    const uint64_t statements = t_.db()->Statements();
    ASSERT_FALSE(map_.GetManyLIDsForPNs(ctx_, asked, &got));
    EXPECT_TRUE(got.empty()) << round;
    EXPECT_EQ(t_.db()->Statements(), statements + 1) << round << ": one query for both";
  }
  ASSERT_TRUE(t_.db()->Exec(ctx_, "INSERT INTO chatlane_lid_map VALUES ('L', 'P'), ('M', 'Q')").ok());
  EXPECT_EQ(map_.GetLIDForPN(ctx_, PN("Q"))->String(), "M@lid");  // the many-LID miss was not cached
  ASSERT_FALSE(map_.GetManyLIDsForPNs(ctx_, asked, &got));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got[PN("P", 4)].String(), "L:4@lid");
  EXPECT_EQ(got[PN("Q")].String(), "M@lid");
  // The found pairs are cached both ways.
  const uint64_t statements = t_.db()->Statements();
  ASSERT_FALSE(map_.GetManyLIDsForPNs(ctx_, asked, &got));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(map_.GetLIDForPN(ctx_, PN("P"))->String(), "L@lid");
  EXPECT_EQ(map_.GetPNForLID(ctx_, LID("L"))->String(), "P@s.whatsapp.net");
  EXPECT_EQ(t_.db()->Statements(), statements);
}

// A lookup inside a transaction whose cache change comes after a put that
// committed meanwhile (here the put runs in a commit hook registered before
// the lookup's, as another thread's put can between the commit and the
// lookup's hook): the put's pair wins, and every answer after is the table's.
TEST(LIDMapOrderTest, ALookupAppliedAfterANewerPutKeepsThePut) {
  using Lookup = std::function<void(CachedLIDMap&, const kit::Context&)>;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> rows;  // (lid, pn) before
    Lookup lookup;
    std::pair<std::string, std::string> put;  // (lid, pn) put after the lookup's query
  };
  const Lookup by_pn = [](CachedLIDMap& m, const kit::Context& c) { (void)m.GetLIDForPN(c, PN("P")); };
  const Lookup by_lid = [](CachedLIDMap& m, const kit::Context& c) { (void)m.GetPNForLID(c, LID("L")); };
  const Lookup many = [](CachedLIDMap& m, const kit::Context& c) {
    std::unordered_map<JID, JID> got;
    (void)m.GetManyLIDsForPNs(c, {PN("P")}, &got);
  };
  const std::vector<Case> cases = {
      {"phone number unknown, then put", {}, by_pn, {"L", "P"}},
      {"LID unknown, then put", {}, by_lid, {"L", "P"}},
      {"pair found by LID, then the LID moved", {{"L", "P"}}, by_lid, {"L", "P2"}},
      {"pair found by phone number, then the LID moved", {{"L", "P"}}, by_pn, {"L", "P2"}},
      {"pair found by the many-LID lookup, then the LID moved", {{"L", "P"}}, many, {"L", "P2"}},
      {"pair found by phone number, then a new LID", {{"L", "P"}}, by_pn, {"L2", "P"}},
      {"pair found by the many-LID lookup, then a new LID", {{"L", "P"}}, many, {"L2", "P"}},
  };
  const kit::Context ctx;
  for (const Case& tc : cases) {
    testing::TempDB t;
    CachedLIDMap map(t.db());
    std::map<std::string, std::string> lid_of, pn_of;  // the table after the put
    for (const auto& [l, p] : tc.rows) {
      ASSERT_TRUE(t.db()->Exec(ctx, "INSERT INTO chatlane_lid_map VALUES ($1, $2)", Args(l, p)).ok());
      lid_of[p] = l;
      pn_of[l] = p;
    }
    const std::string put_lid = tc.put.first, put_pn = tc.put.second;
    if (auto it = lid_of.find(put_pn); it != lid_of.end()) pn_of.erase(it->second);
    if (auto it = pn_of.find(put_lid); it != pn_of.end()) lid_of.erase(it->second);
    lid_of[put_pn] = put_lid;
    pn_of[put_lid] = put_pn;

    kit::Error put_err;
    ASSERT_FALSE(t.db()->DoTx(ctx, [&](const kit::Context& tx) {
      t.db()->OnCommit(tx, [&] { put_err = map.PutLIDMapping(ctx, LID(put_lid), PN(put_pn)); });
      tc.lookup(map, tx);
      return kit::Error();
    })) << tc.name;
    ASSERT_FALSE(put_err) << tc.name;
    EXPECT_EQ(t.Count("SELECT COUNT(*) FROM chatlane_lid_map"), static_cast<int64_t>(lid_of.size())) << tc.name;
    for (const char* p : {"P", "P2"}) {
      std::string want = lid_of.count(p) ? lid_of[p] + "@lid" : "";
      EXPECT_EQ(map.GetLIDForPN(ctx, PN(p))->String(), want) << tc.name << ": " << p;
    }
    for (const char* l : {"L", "L2"}) {
      std::string want = pn_of.count(l) ? pn_of[l] + "@s.whatsapp.net" : "";
      EXPECT_EQ(map.GetPNForLID(ctx, LID(l))->String(), want) << tc.name << ": " << l;
    }
    std::unordered_map<JID, JID> got;
    ASSERT_FALSE(map.GetManyLIDsForPNs(ctx, {PN("P"), PN("P2")}, &got)) << tc.name;
    EXPECT_EQ(got.count(PN("P")) ? got[PN("P")].String() : "", lid_of.count("P") ? lid_of["P"] + "@lid" : "")
        << tc.name;
  }
}

// A miss inside a transaction whose cache change comes after a lookup that
// found a row written meanwhile by something other than this map (no put, so
// nothing is counted): the found pair is kept, not replaced by "unknown".
TEST(LIDMapOrderTest, AMissAppliedAfterAFoundPairKeepsThePair) {
  struct Case {
    std::string name;
    bool by_lid;
  };
  const std::vector<Case> cases = {{"by phone number", false}, {"by LID", true}};
  const kit::Context ctx;
  for (const Case& tc : cases) {
    testing::TempDB t;
    CachedLIDMap map(t.db());
    auto lookup = [&](const kit::Context& c) {
      return tc.by_lid ? map.GetPNForLID(c, LID("L"))->String() : map.GetLIDForPN(c, PN("P"))->String();
    };
    std::string found;
    ASSERT_FALSE(t.db()->DoTx(ctx, [&](const kit::Context& tx) {
      t.db()->OnCommit(tx, [&] {
        EXPECT_TRUE(t.db()->Exec(ctx, "INSERT INTO chatlane_lid_map VALUES ('L', 'P')").ok()) << tc.name;
        found = lookup(ctx);
      });
      EXPECT_EQ(lookup(tx), "") << tc.name << ": the row is not there yet";
      return kit::Error();
    })) << tc.name;
    EXPECT_EQ(found, tc.by_lid ? "P@s.whatsapp.net" : "L@lid") << tc.name;
    const uint64_t statements = t.db()->Statements();
    EXPECT_EQ(map.GetLIDForPN(ctx, PN("P"))->String(), "L@lid") << tc.name;
    EXPECT_EQ(map.GetPNForLID(ctx, LID("L"))->String(), "P@s.whatsapp.net") << tc.name;
    EXPECT_EQ(t.db()->Statements(), statements) << tc.name << ": answered from memory";
  }
}

// Lookups of every kind, inside transactions and outside, beside puts on
// another thread that move each phone number through three LIDs, one per
// round. Once a round's put of a number has returned, no answer may be of an
// earlier round: no LID of an earlier round for the number, no earlier LID's
// phone number, no "unknown". Once the puts are done every answer is the
// last pair.
TEST(LIDMapOrderTest, ConcurrentPutsAndLookups) {
  testing::TempDB t;
  CachedLIDMap map(t.db());
  const kit::Context ctx;
  constexpr int kNumbers = 40, kRounds = 3;
  auto pn_of = [](int i) { return PN("p" + std::to_string(i)); };
  auto lid_of = [](int i, int r) { return LID("l" + std::to_string(i) + "x" + std::to_string(r)); };
  std::vector<JID> pns;
  for (int i = 0; i < kNumbers; i++) pns.push_back(pn_of(i));
  // For each number, 1 + the last round whose put has returned (0: none).
  std::vector<std::atomic<int>> done_rounds(kNumbers);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, failed{0};
  // 1 + the round of the LID answered for number i, 0 for no LID, -1 for
  // a LID that was never put for it.
  auto round_of = [](int i, const JID& lid) {
    if (lid.IsEmpty()) return 0;
    const std::string head = "l" + std::to_string(i) + "x";
    if (lid.Server != types::HiddenUserServer || lid.User.size() != head.size() + 1 || lid.User.rfind(head, 0) != 0) {
      return -1;
    }
    const int r = lid.User.back() - '0';
    return r >= 0 && r < kRounds ? r + 1 : -1;
  };
  auto lookups = [&](bool in_tx) {
    std::unordered_map<JID, JID> got;
    std::vector<int> before(kNumbers);
    int n = 0;
    bool last = false;
    while (!last) {
      last = done.load();
      auto round = [&](const kit::Context& c) -> kit::Error {
        const int i = n % kNumbers, r = n % kRounds;
        n++;
        for (int k = 0; k < kNumbers; k++) before[k] = done_rounds[k].load();
        if (map.GetManyLIDsForPNs(c, pns, &got)) failed++;
        for (int k = 0; k < kNumbers; k++) {
          auto it = got.find(pns[k]);
          const int answered = it == got.end() ? 0 : round_of(k, it->second);
          if (answered < before[k] || (it != got.end() && answered == 0)) wrong++;
        }
        const int now = done_rounds[i].load();
        auto lid = map.GetLIDForPN(c, pn_of(i));
        if (!lid.ok()) {
          failed++;
        } else if (round_of(i, *lid) < now) {
          wrong++;
        }
        auto pn = map.GetPNForLID(c, lid_of(i, r));
        if (!pn.ok()) {
          failed++;
        } else if (!pn->IsEmpty() && (pn->String() != pn_of(i).String() || r + 1 < now)) {
          wrong++;
        }
        return {};
      };
      if (in_tx) {
        if (t.db()->DoTx(ctx, round)) failed++;
      } else {
        (void)round(ctx);
      }
    }
  };
  std::thread outside(lookups, false), inside(lookups, true);
  // The puts run in transactions, as a lookup inside one takes the write
  // turn before the map's lock and a put outside one the other way round.
  std::thread writer([&] {
    for (int r = 0; r < kRounds; r++) {
      for (int i = 0; i < kNumbers; i++) {
        const JID lid = lid_of(i, r), pn = pn_of(i);
        kit::Error err = t.db()->DoTx(ctx, [&](const kit::Context& tx) {
          return i % 2 ? map.PutLIDMapping(tx, lid, pn) : map.PutManyLIDMappings(tx, {{lid, pn}});
        });
        if (err) failed++;
        done_rounds[i] = r + 1;
      }
    }
    done = true;
  });
  writer.join();
  outside.join();
  inside.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  std::unordered_map<JID, JID> got;
  ASSERT_FALSE(map.GetManyLIDsForPNs(ctx, pns, &got));
  EXPECT_EQ(got.size(), static_cast<size_t>(kNumbers));
  for (int i = 0; i < kNumbers; i++) {
    const std::string want = lid_of(i, kRounds - 1).String();
    EXPECT_EQ(got.count(pn_of(i)) ? got[pn_of(i)].String() : "", want) << i;
    EXPECT_EQ(map.GetLIDForPN(ctx, pn_of(i))->String(), want) << i;
    EXPECT_EQ(map.GetPNForLID(ctx, lid_of(i, kRounds - 1))->String(), pn_of(i).String()) << i;
    for (int r = 0; r + 1 < kRounds; r++) EXPECT_TRUE(map.GetPNForLID(ctx, lid_of(i, r))->IsEmpty()) << i << " " << r;
  }
}

}  // namespace
}  // namespace chatlane::sqlstore
