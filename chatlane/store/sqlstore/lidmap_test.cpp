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

// A phone number that the many-LID lookup found without a LID is not asked
// again; a put of a pair for it, once committed, makes the next lookup give
// the LID; a rolled-back put leaves it unknown. Inside the put's transaction
// the lookup sees the transaction's own pair.
TEST(LIDMapMissTest, RememberedMissesFollowThePuts) {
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
    const uint64_t statements = t.db()->Statements();
    ASSERT_FALSE(map.GetManyLIDsForPNs(ctx, asked, &got)) << tc.name;
    EXPECT_TRUE(got.empty()) << tc.name;
    EXPECT_EQ(t.db()->Statements(), statements) << tc.name << ": answered from memory";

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

// A single lookup's miss is known to the many-LID lookup too.
TEST_F(LIDMapTest, ManyLookupsKnowTheSingleLookupsMisses) {
  EXPECT_TRUE(map_.GetLIDForPN(ctx_, PN("P"))->IsEmpty());
  const uint64_t statements = t_.db()->Statements();
  std::unordered_map<JID, JID> got;
  ASSERT_FALSE(map_.GetManyLIDsForPNs(ctx_, {PN("P", 4)}, &got));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(t_.db()->Statements(), statements);
  ASSERT_FALSE(map_.PutLIDMapping(ctx_, LID("L"), PN("P")));
  ASSERT_FALSE(map_.GetManyLIDsForPNs(ctx_, {PN("P", 4)}, &got));
  EXPECT_EQ(got[PN("P", 4)].String(), "L:4@lid");
}

// At most kMaxRememberedMisses phone numbers are remembered; one more makes
// the map forget them and ask the table again.
TEST_F(LIDMapTest, RemembersABoundedNumberOfMisses) {
  const size_t n = CachedLIDMap::kMaxRememberedMisses;
  std::vector<JID> asked;
  for (size_t i = 0; i < n; i++) asked.push_back(PN(std::to_string(1000000 + i)));
  std::unordered_map<JID, JID> got;
  ASSERT_FALSE(map_.GetManyLIDsForPNs(ctx_, asked, &got));
  EXPECT_TRUE(got.empty());
  // Rows written behind the map's back show which phone numbers it asks for.
  ASSERT_FALSE(t_.db()->DoTx(ctx_, [&](const kit::Context& tx) -> kit::Error {
    for (const JID& pn : asked)
      TRY(t_.db()->Exec(tx, "INSERT INTO chatlane_lid_map VALUES ($1, $2)", Args("l" + pn.User, pn.User)));
    return {};
  }));
  const uint64_t statements = t_.db()->Statements();
  ASSERT_FALSE(map_.GetManyLIDsForPNs(ctx_, asked, &got));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(t_.db()->Statements(), statements);

  ASSERT_FALSE(map_.GetManyLIDsForPNs(ctx_, {PN("999")}, &got));
  EXPECT_TRUE(got.empty());
  ASSERT_FALSE(map_.GetManyLIDsForPNs(ctx_, asked, &got));
  ASSERT_EQ(got.size(), n);
  EXPECT_EQ(got[asked[7]].String(), "l1000007@lid");
}

// Lookups beside puts (direct and in transactions) on other threads: every
// answer is the pair put, and once the puts are done every phone number is
// found, none left remembered as unknown.
TEST(LIDMapMissTest, ConcurrentPutsAndLookups) {
  testing::TempDB t;
  CachedLIDMap map(t.db());
  const kit::Context ctx;
  constexpr int kPairs = 120;
  std::vector<JID> pns;
  for (int i = 0; i < kPairs; i++) pns.push_back(PN("p" + std::to_string(i), 1));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, failed{0};
  auto lookups = [&] {
    std::unordered_map<JID, JID> got;
    bool last = false;
    while (!last) {
      last = done.load();
      if (map.GetManyLIDsForPNs(ctx, pns, &got)) failed++;
      for (const auto& [pn, lid] : got) {
        if (lid.String() != "l" + pn.User.substr(1) + ":1@lid") wrong++;
      }
    }
  };
  std::thread reader1(lookups), reader2(lookups);
  std::thread writer([&] {
    for (int i = 0; i < kPairs; i++) {
      JID lid = LID("l" + std::to_string(i)), pn = PN("p" + std::to_string(i));
      kit::Error err;
      switch (i % 3) {
        case 0:
          err = map.PutLIDMapping(ctx, lid, pn);
          break;
        case 1:
          err = t.db()->DoTx(ctx, [&](const kit::Context& tx) { return map.PutLIDMapping(tx, lid, pn); });
          break;
        default:
          err = t.db()->DoTx(ctx, [&](const kit::Context& tx) { return map.PutManyLIDMappings(tx, {{lid, pn}}); });
      }
      if (err) failed++;
    }
    done = true;
  });
  writer.join();
  reader1.join();
  reader2.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  std::unordered_map<JID, JID> got;
  ASSERT_FALSE(map.GetManyLIDsForPNs(ctx, pns, &got));
  EXPECT_EQ(got.size(), static_cast<size_t>(kPairs));
}

}  // namespace
}  // namespace chatlane::sqlstore
