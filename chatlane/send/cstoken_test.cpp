// Contact (cs) tokens on a real session.db: who gets one, the known answer
// from testdata/tokens_kat.py, the LID lookup, and the salt's life.
#include "chatlane/send/cstoken.h"

#include <gtest/gtest.h>

#include "chatlane/send/tokens_testutil.h"
#include "chatlane/testsupport/log_capture.h"
#include "kit/encoding.h"

namespace chatlane::send {
namespace {

using testing::Account;
using testing::J;

// Checks the token code against fixed answers, using an account whose store holds the salt and the
// LID mappings. Both constants are hex of 32 bytes for the address 123456@lid: this one under
// "salty-salt", the next under "other-salt". The fixture's Token() runs the generator and
// hex-encodes its result, so an empty string stands for no token. A test sets up salt and mapping
// first, then compares.
const char kToken[] = "2f5988e049105cb0e99e50b7dfbeb639f0f5a6ef7591208a2e6046aa6356693b";
const char kTokenNewSalt[] = "b80374a909fb3eaeded113372caf772d0ea54d2910d7ad7c82800ca770a42a17";

// Needs no account or store, because the check reads nothing but the JID.
TEST(CsToken, WhoGetsOne) {
  struct Case {
    const char* jid;
    bool want;
  } cases[] = {
      {"123456@s.whatsapp.net", true},
      {"123456:4@s.whatsapp.net", true},
      {"123456@lid", true},
      {"123456:7@lid", true},
      {"0@s.whatsapp.net", false},
      {"0@lid", false},
      {"1807055946647697@bot", false},
      {"13135550002@s.whatsapp.net", false},  // a bot number
      {"123-456@g.us", false},
      {"123@newsletter", false},
      {"status@broadcast", false},
      {"123456@c.us", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldSendCsToken(J(c.jid)), c.want) << c.jid;
}

// GoogleTest builds a new fixture for each test, so salt, mappings and captured log lines don't
// carry over from one to another.
struct CsTokenTest : ::testing::Test {
  Account acc;
  std::shared_ptr<testsupport::LogCapture> log = testsupport::LogCapture::New();
  std::string Token(const char* jid) { return kit::HexEncode(generateCsToken(acc.ctx, *acc.device, *log, J(jid))); }
};

TEST_F(CsTokenTest, TableOfRecipients) {
  // kit::Error is true when it holds an error, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(storeNCTSalt(acc.ctx, *acc.device, *log, "salty-salt"));
  ASSERT_FALSE(acc.device->LIDs()->PutLIDMapping(acc.ctx, J("123456@lid"), J("5550001@s.whatsapp.net")));
  struct Case {
    const char* jid;
    std::string want;
  } cases[] = {
      {"123456@lid", kToken},
      {"123456:7@lid", kToken},            // a device number changes nothing
      {"5550001@s.whatsapp.net", kToken},  // through the LID map
      {"5550001:3@s.whatsapp.net", kToken},
      {"5550002@s.whatsapp.net", ""},  // LID unknown
      {"0@lid", ""},
      {"0@s.whatsapp.net", ""},
      {"1807055946647697@bot", ""},
      {"123-456@g.us", ""},
      {"123@newsletter", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Token(c.jid), c.want) << c.jid;
  // Measures the raw bytes; Token() would give 64 characters, two for each of the 32 bytes.
  EXPECT_EQ(generateCsToken(acc.ctx, *acc.device, *log, J("123456@lid")).size(), kCsTokenSize);
}

TEST_F(CsTokenTest, LIDMappingStoredLater) {
  ASSERT_FALSE(storeNCTSalt(acc.ctx, *acc.device, *log, "salty-salt"));
  // The salt is there but the number has no LID yet. This miss must not stick: the same call after
  // the mapping is stored has to find it.
  EXPECT_EQ(Token("5550001@s.whatsapp.net"), "");
  ASSERT_FALSE(acc.device->LIDs()->PutLIDMapping(acc.ctx, J("123456@lid"), J("5550001@s.whatsapp.net")));
  EXPECT_EQ(Token("5550001@s.whatsapp.net"), kToken);
}

TEST_F(CsTokenTest, SaltLife) {
  EXPECT_EQ(Token("123456@lid"), "");  // before any salt
  ASSERT_FALSE(storeNCTSalt(acc.ctx, *acc.device, *log, "salty-salt"));
  EXPECT_EQ(Token("123456@lid"), kToken);
  ASSERT_FALSE(storeNCTSalt(acc.ctx, *acc.device, *log, ""));  // ignored
  EXPECT_EQ(Token("123456@lid"), kToken);
  ASSERT_FALSE(storeNCTSalt(acc.ctx, *acc.device, *log, "other-salt"));
  EXPECT_EQ(Token("123456@lid"), kTokenNewSalt);
  ASSERT_FALSE(clearNCTSalt(acc.ctx, *acc.device, *log));
  EXPECT_EQ(Token("123456@lid"), "");
  // The log holds the whole test's lines, so these totals cover every call above.
  size_t stored = 0, cleared = 0;
  for (const auto& l : log->Lines()) {
    stored += l.find("Stored new NCT salt") != std::string::npos;
    cleared += l.find("Clearing NCT salt") != std::string::npos;
  }
  // Three store calls but two lines: the empty salt returns before anything is written or logged.
  EXPECT_EQ(stored, 2u);
  EXPECT_EQ(cleared, 1u);
}

// Only the generator swallows the failure, giving no token and a debug line; storing and clearing
// return theirs.
TEST_F(CsTokenTest, StoreFailuresAreLoggedNotReturned) {
  // A Device made on its own, not taken from the account, makes the salt calls fail.
  auto unbound = std::make_shared<store::Device>();
  EXPECT_EQ(generateCsToken(acc.ctx, *unbound, *log, J("123456@lid")), "");
  EXPECT_TRUE(storeNCTSalt(acc.ctx, *unbound, *log, "salt"));  // the store's error goes back
  EXPECT_TRUE(clearNCTSalt(acc.ctx, *unbound, *log));
  bool logged = false;
  for (const auto& l : log->Lines()) logged |= l.find("Failed to load NCT salt for cstoken: ") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace chatlane::send
