/*
 * Checks the token component against a fake clock and a fixture device: bucket arithmetic, the
 * in-memory sender times, address resolution, store lookups with pruning, and the issue query.
 * Moving the clock is what expires tokens and reopens the cleanup and pruning intervals, so the
 * order of steps within a test matters. Calls that send a query are started on their own task
 * while the test body answers the request, and background pruning is observed through its log
 * lines.
 */
#include "chatlane/queries/tctoken.h"

#include <gtest/gtest.h>

#include "chatlane/testsupport/queries.h"
#include "chatlane/testsupport/jid.h"

namespace chatlane {
namespace {

using binary::Node;
using queries::kTCTokenBucketSeconds;
using queries::shouldSendTCTokenInChatAction;
using testsupport::QueryTest;
using testsupport::ResultIQ;
using types::JID;

using testsupport::J;

// The fake clock starts at 1700000000, inside the bucket that begins on
// Thursday 1699488000; the cutoff is three buckets earlier.
constexpr int64_t kBucketStart = 1699488000;
// 1699488000 less 1814400 seconds, which is 1697673600.
constexpr int64_t kCutoff = kBucketStart - 3 * kTCTokenBucketSeconds;

TEST_F(QueryTest, TokenBucketEdges) {
  EXPECT_EQ(tctokens().currentTCTokenCutoffTimestamp().Unix(), kCutoff);
  struct Case {
    std::string name;
    kit::Time ts;
    bool expired;
  };
  // The cases at kCutoff and kCutoff - 1 pin the boundary to the second: the first is still valid,
  // the second is expired.
  const std::vector<Case> cases = {
      {"zero time", kit::Time(), true},
      {"exactly at the cutoff", kit::Time::Unix(kCutoff), false},
      {"third bucket before the current one", kit::Time::Unix(kCutoff + 3600), false},
      {"fourth bucket before", kit::Time::Unix(kCutoff - 1), true},
      {"now", kit::Time::Unix(1700000000), false},
  };
  for (const Case& tc : cases) EXPECT_EQ(tctokens().isTCTokenExpired(tc.ts), tc.expired) << tc.name;

  // Across the next Thursday border, one minute apart.
  const int64_t border = kBucketStart + kTCTokenBucketSeconds;
  // Moves the clock 92860 seconds, from 1700000000 to one minute past the border at 1700092800.
  f_->clock->Advance((border + 60 - 1700000000) * kit::kSecond);
  EXPECT_TRUE(tctokens().shouldSendNewTCToken(kit::Time()));
  // Only two minutes old, but in bucket 2810 while the clock is in 2811; the next case lies in
  // 2811 itself and needs no new token.
  EXPECT_TRUE(tctokens().shouldSendNewTCToken(kit::Time::Unix(border - 60)));
  EXPECT_FALSE(tctokens().shouldSendNewTCToken(kit::Time::Unix(border + 30)));
}

TEST_F(QueryTest, SenderTimestampsIgnoreDevicesAndKeepTheFirst) {
  const kit::Time t1 = kit::Time::Unix(1700000000 - 3600);
  // Stored with device 5 and read back without it, since both sides reduce the address to its bare
  // form. This first write also runs the initial map cleanup, which starts the seven-day interval.
  EXPECT_TRUE(tctokens().validateAndSetTCTokenSenderTS(J("5511999999999:5@s.whatsapp.net"), t1));
  EXPECT_EQ(tctokens().getTCTokenSenderTS(J("5511999999999@s.whatsapp.net")), t1);
  // True means a time is on record, not that this one was taken: t1 stays.
  EXPECT_TRUE(tctokens().validateAndSetTCTokenSenderTS(J("5511999999999@s.whatsapp.net"), kit::Time::Unix(1700000000)));
  EXPECT_EQ(tctokens().getTCTokenSenderTS(J("5511999999999@s.whatsapp.net")), t1);
  EXPECT_FALSE(
      tctokens().validateAndSetTCTokenSenderTS(J("5511888888888@s.whatsapp.net"), kit::Time::Unix(kCutoff - 1)));
  EXPECT_TRUE(tctokens().getTCTokenSenderTS(J("5511888888888@s.whatsapp.net")).IsZero());
  // The plain setter does not check expiry, and the cleanup it calls is skipped because one has
  // just run, so the expired time stays readable.
  tctokens().setTCTokenSenderTS(J("5511888888888:3@s.whatsapp.net"), kit::Time::Unix(kCutoff - 1));
  EXPECT_EQ(tctokens().getTCTokenSenderTS(J("5511888888888@s.whatsapp.net")).Unix(), kCutoff - 1);

  // A week later the next write prunes the expired entries.
  f_->clock->Advance(8 * 24 * kit::kHour);
  tctokens().setTCTokenSenderTS(J("5511777777777@s.whatsapp.net"), f_->clock->Now());
  EXPECT_TRUE(tctokens().getTCTokenSenderTS(J("5511888888888@s.whatsapp.net")).IsZero());
  EXPECT_EQ(tctokens().getTCTokenSenderTS(J("5511999999999@s.whatsapp.net")), t1);
}

TEST_F(QueryTest, StorageAddressesAndChatActions) {
  // The store call returns an error object that converts to false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(device_->LIDs()->PutLIDMapping(kit::Background(), J("777@lid"), J("5511777777777@s.whatsapp.net")));
  struct Case {
    std::string in, want;
  };
  // In order: a mapped number becomes its LID, an unmapped one only loses its device, a LID loses
  // its device, and a group passes through.
  for (const Case& tc : std::vector<Case>{{"5511777777777:4@s.whatsapp.net", "777@lid"},
                                          {"5511666666666:4@s.whatsapp.net", "5511666666666@s.whatsapp.net"},
                                          {"888:9@lid", "888@lid"},
                                          {"120363000000000001@g.us", "120363000000000001@g.us"}}) {
    EXPECT_EQ(tctokens().resolveTCTokenStorageLID(kit::Background(), J(tc.in)).String(), tc.want) << tc.in;
  }
  struct Action {
    std::string jid;
    bool want;
  };
  // 13135550002 sits on the ordinary user server and is not user "0", so only the bot check can
  // refuse it.
  for (const Action& tc : std::vector<Action>{{"5511777777777@s.whatsapp.net", true},
                                              {"777@lid", true},
                                              {"0@s.whatsapp.net", false},
                                              {"13135550002@s.whatsapp.net", false},
                                              {"867051314767696@bot", false},
                                              {"120363000000000001@g.us", false},
                                              {"120363000000000001@newsletter", false}}) {
    EXPECT_EQ(shouldSendTCTokenInChatAction(J(tc.jid)), tc.want) << tc.jid;
  }
}

TEST_F(QueryTest, EnsureTokenReadsTheRealStore) {
  auto tokens = device_->PrivacyTokens();
  const kit::Time sender = kit::Time::Unix(1700000000 - 60);
  // The fresh row is filed under the LID, so asking by phone number finds it only through the
  // mapping added below. The stale row is ten seconds past the cutoff.
  ASSERT_FALSE(tokens->PutPrivacyTokens(
      kit::Background(),
      {store::PrivacyToken{J("777@lid"), "fresh", kit::Time::Unix(1700000000 - 3600), sender},
       store::PrivacyToken{J("5511666666666@s.whatsapp.net"), "stale", kit::Time::Unix(kCutoff - 10), {}}}));
  ASSERT_FALSE(device_->LIDs()->PutLIDMapping(kit::Background(), J("777@lid"), J("5511777777777@s.whatsapp.net")));

  auto fresh = tctokens().ensureTCToken(kit::Background(), J("5511777777777:3@s.whatsapp.net"));
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_EQ(*fresh, "fresh");
  // Reading the row also copied its sender time into the in-memory record, under the LID.
  EXPECT_EQ(tctokens().getTCTokenSenderTS(J("777@lid")), sender);
  // Empty whether or not the pruning task has already deleted the row, because the lookup rejects
  // expired tokens itself.
  auto stale = tctokens().ensureTCToken(kit::Background(), J("5511666666666@s.whatsapp.net"));
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(*stale, "");
  auto none = tctokens().ensureTCToken(kit::Background(), J("5511555555555@s.whatsapp.net"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");

  // The first call pruned the expired row, once.
  ASSERT_TRUE(f_->WaitCount("Removed 1 expired tctokens from DB", 1));
  // The shorter text would also match the warning for a failed pruning, so a count of one rules
  // that out along with a second run.
  EXPECT_EQ(f_->Count("expired tctokens"), 1u);

  // 25 hours later two calls at once start one pruning.
  f_->clock->Advance(25 * kit::kHour);
  ASSERT_FALSE(tokens->PutPrivacyTokens(
      kit::Background(), {store::PrivacyToken{J("5511444444444@s.whatsapp.net"), "old", kit::Time::Unix(1000), {}}}));
  // The call that loses is stopped either by the flag, while the other holds it, or by the one-day
  // interval once the flag is released.
  auto a = Start([&] { return tctokens().ensureTCToken(kit::Background(), J("5511444444444@s.whatsapp.net")); });
  auto b = Start([&] { return tctokens().ensureTCToken(kit::Background(), J("5511444444444@s.whatsapp.net")); });
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
  ASSERT_TRUE(f_->WaitCount("Removed 1 expired tctokens from DB", 2));
  // The log line is written before the task clears its flag, so the test waits for the flag as
  // well before the final count.
  ASSERT_TRUE(
      testsupport::ClientFixture::WaitUntil([&] { return !testsupport::ClientTestPeer(cli()).tokens().pruning(); }));
  EXPECT_EQ(f_->Count("Removed 1 expired tctokens from DB"), 2u);
}

// A device without its own JID is reported as an error before any pruning or lookup, unlike a
// missing token, which gives an empty string.
TEST(TokenNoDeviceTest, EnsureTokenWithoutOwnJID) {
  testsupport::ClientFixture f;
  auto got =
      testsupport::ClientTestPeer(*f.cli).tokens().ensureTCToken(kit::Background(), J("5511777777777@s.whatsapp.net"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(kit::Is(got.error(), ErrNoDeviceJID));
}

TEST_F(QueryTest, IssuingAToken) {
  const kit::Time now = f_->clock->Now();
  auto tokens = device_->PrivacyTokens();
  ASSERT_FALSE(tokens->PutPrivacyTokens(
      kit::Background(), {store::PrivacyToken{J("777@lid"), "theirs", kit::Time::Unix(1700000000 - 3600), {}}}));

  // A contact with a stored token: the sender timestamp is persisted.
  auto with_token = Start([&] { tctokens().issuePrivacyTokenAndSave(J("777:2@lid"), now); });
  Answer([](const Node& s) { return ResultIQ(s); },
         R"(<iq id="1.2-1" to="s.whatsapp.net" type="set" xmlns="privacy"><tokens><token jid="777@lid" t="1700000000" )"
         R"(type="trusted_contact"/></tokens></iq>)");
  with_token.get();
  EXPECT_EQ(tctokens().getTCTokenSenderTS(J("777@lid")), now);
  auto stored = tokens->GetPrivacyToken(kit::Background(), J("777@lid"));
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->SenderTimestamp, now);
  // The row was rewritten to hold the new sender time, and the contact's own token must survive
  // that.
  EXPECT_EQ((*stored)->Token, "theirs");

  // A contact without one: only the in-memory record.
  auto without = Start([&] { tctokens().issuePrivacyTokenAndSave(J("888@lid"), now); });
  Answer([](const Node& s) { return ResultIQ(s); });
  without.get();
  EXPECT_EQ(tctokens().getTCTokenSenderTS(J("888@lid")), now);
  auto none = tokens->GetPrivacyToken(kit::Background(), J("888@lid"));
  ASSERT_TRUE(none.ok());
  // Issuing to a contact whose token we do not hold must not create an empty row.
  EXPECT_FALSE(none->has_value());

  // A refused issue changes nothing and is logged.
  auto refused = Start([&] { tctokens().issuePrivacyTokenAndSave(J("999@lid"), now); });
  Answer([](const Node& s) { return testsupport::ErrorIQ(s, 500, "internal-server-error"); });
  refused.get();
  EXPECT_TRUE(tctokens().getTCTokenSenderTS(J("999@lid")).IsZero());
  EXPECT_EQ(f_->Count("Failed to issue privacy token for 999@lid"), 1u);
}

}  // namespace
}  // namespace chatlane
