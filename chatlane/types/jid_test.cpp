/*
 * Fixes the behaviour of JID through tables of inputs and expected results. Parse rows run a text
 * through ParseJID, compare the fields, then print them again, which shows both what is kept and
 * what printing normalises. Error rows check the message, the cause under the wrapping and the
 * partial JID. The later tests cover Signal addresses, bot detection, the JSON and database forms,
 * and use as a map key.
 */
#include "chatlane/types/jid.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace chatlane::types {
namespace {

// A std::string, so that the rows can build texts with "123@" + S; a string_view does not offer
// that here.
const std::string S(DefaultUserServer);

// The printed text may differ from the input: "u:+12@lid" loses its plus sign, "a@b@c" loses "@c",
// and "u@" prints as nothing because its server is empty.
TEST(JID, ParseAndPrintTable) {
  struct Case {
    std::string text;
    JID want;
    std::string printed;
  } cases[] = {
      {"", JID{}, ""},
      {"broadcast", JID{"", 0, 0, 0, "broadcast"}, "broadcast"},
      {"@x", JID{"", 0, 0, 0, "x"}, "x"},
      {"u@", JID{"u", 0, 0, 0, ""}, ""},
      {"a@b@c", JID{"a", 0, 0, 0, "b"}, "a@b"},
      {"123@" + S, JID{"123", 0, 0, 0, S}, "123@" + S},
      {"123:7@lid", JID{"123", 0, 7, 0, "lid"}, "123:7@lid"},
      {"u.5@" + S, JID{"u", 5, 0, 0, S}, "u.5:0@" + S},
      {"u.2:3@" + S, JID{"u", 2, 3, 0, S}, "u.2:3@" + S},
      {"u:+12@lid", JID{"u", 0, 12, 0, "lid"}, "u:12@lid"},
      {"u:65535@lid", JID{"u", 0, 65535, 0, "lid"}, "u:65535@lid"},
      {"u.255:1@" + S, JID{"u", 255, 1, 0, S}, "u.255:1@" + S},
      {"status@broadcast", StatusBroadcastListJID, "status@broadcast"},
      {"g.us", GroupServerJID, "g.us"},
  };
  for (const auto& c : cases) {
    auto got = ParseJID(c.text);
    // Must be an ASSERT: the next lines dereference the result, which holds no JID after a
    // failure.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(got->String(), c.printed) << c.text;
  }
}

// The partial column shows how far parsing got. "1.2.3" stays whole because the split was refused,
// while "u.3:y" already has its agent 3.
TEST(JID, ParseErrorsTable) {
  struct Case {
    std::string text;
    std::string error;
    kit::Error cause;
    JID partial;
  } cases[] = {
      {"1.2.3@x", "unexpected number of dots in JID", ErrJIDDots, JID{"1.2.3", 0, 0, 0, "x"}},
      {"u:1:2@x", "unexpected number of colons in JID", ErrJIDColons, JID{"u:1:2", 0, 0, 0, "x"}},
      {"u.1:2:3@x", "unexpected number of colons in JID", ErrJIDColons, JID{"u", 0, 0, 0, "x"}},
      {"u.x@x", "failed to parse device from JID: parsing \"x\": invalid syntax", ErrNumberSyntax,
       JID{"u", 0, 0, 0, "x"}},
      {"u:x@x", "failed to parse device from JID: parsing \"x\": invalid syntax", ErrNumberSyntax,
       JID{"u", 0, 0, 0, "x"}},
      {"u:@x", "failed to parse device from JID: parsing \"\": invalid syntax", ErrNumberSyntax,
       JID{"u", 0, 0, 0, "x"}},
      {"u.3:y@x", "failed to parse device from JID: parsing \"y\": invalid syntax", ErrNumberSyntax,
       JID{"u", 3, 0, 0, "x"}},
      // Out-of-range numbers are refused rather than reduced to the field width.
      {"u:70000@x", "failed to parse device from JID: parsing \"70000\": value out of range", ErrNumberRange,
       JID{"u", 0, 0, 0, "x"}},
      {"u:-1@x", "failed to parse device from JID: parsing \"-1\": value out of range", ErrNumberRange,
       JID{"u", 0, 0, 0, "x"}},
      {"u.256:1@x", "failed to parse device from JID: parsing \"256\": value out of range", ErrNumberRange,
       JID{"u", 0, 0, 0, "x"}},
      {"u:99999999999999999999999@x",
       "failed to parse device from JID: parsing \"99999999999999999999999\": value out of range", ErrNumberRange,
       JID{"u", 0, 0, 0, "x"}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so fields left by one row cannot leak into the next.
    JID partial;
    auto got = ParseJID(c.text, &partial);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().text(), c.error) << c.text;
    // Number errors arrive wrapped in the device message; kit::Is looks through that wrapping, so
    // callers can test for the cause without matching text.
    EXPECT_TRUE(kit::Is(got.error(), c.cause)) << c.text;
    EXPECT_EQ(partial, c.partial) << c.text;
  }
}

TEST(JID, AgentsAndSignalAddresses) {
  JID lid{"123", 0, 7, 0, "lid"};
  EXPECT_EQ(lid.ActualAgent(), 1);
  EXPECT_EQ(lid.SignalAddressUser(), "123_1");
  // The extra parentheses stop the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(lid.SignalAddress(), (SignalAddress{"123_1", 7}));
  EXPECT_EQ(lid.SignalAddress().String(), "123_1:7");
  // ADString prints the stored RawAgent, which is 0 here, not the agent 1 that follows from the
  // "lid" server.
  EXPECT_EQ(lid.ADString(), "123.0:7@lid");
  EXPECT_EQ(JID({"123", 0, 0, 0, "hosted"}).SignalAddressUser(), "123_128");
  EXPECT_EQ(JID({"123", 0, 0, 0, "hosted.lid"}).ActualAgent(), 129);

  // On the default user server an agent is printed in the text but has no effect on the Signal
  // address.
  JID raw{"u", 2, 3, 0, S};
  EXPECT_EQ(raw.String(), "u.2:3@" + S);
  EXPECT_EQ(raw.ActualAgent(), 0);
  EXPECT_EQ(raw.SignalAddressUser(), "u");
  // "msgr" has no agent of its own, so the stored 9 comes through.
  EXPECT_EQ(JID({"u", 9, 0, 0, "msgr"}).ActualAgent(), 9);
  EXPECT_EQ(raw.ToNonAD(), NewJID("u", S));
}

// Agents 1, 128 and 129 turn into a server and leave RawAgent at 0; 0 and 5 stay on the default
// server, where 5 is kept.
TEST(JID, NewADJIDChoosesServer) {
  EXPECT_EQ(NewADJID("1", 0, 2), (JID{"1", 0, 2, 0, S}));
  EXPECT_EQ(NewADJID("1", 1, 2), (JID{"1", 0, 2, 0, "lid"}));
  EXPECT_EQ(NewADJID("1", 128, 0), (JID{"1", 0, 0, 0, "hosted"}));
  EXPECT_EQ(NewADJID("1", 129, 3), (JID{"1", 0, 3, 0, "hosted.lid"}));
  EXPECT_EQ(NewADJID("1", 5, 255), (JID{"1", 5, 255, 0, S}));
}

TEST(JID, IsBot) {
  EXPECT_TRUE(NewJID("13135550002", S).IsBot());
  EXPECT_TRUE(NewJID("13165550064", S).IsBot());
  // The right number with a device is not a bot, nor is it on another server, as the next line
  // shows.
  EXPECT_FALSE(JID({"13135550002", 0, 1, 0, S}).IsBot());
  EXPECT_FALSE(NewJID("13135550002", "lid").IsBot());
  // Ten characters here and twelve on the next line: both have a bot prefix but fail the exact
  // length of 11.
  EXPECT_FALSE(NewJID("1313555000", S).IsBot());
  EXPECT_FALSE(NewJID("131355500021", S).IsBot());
  struct {
    const char* user;
    // The false rows each break one rule or more: "13165550100" has 1 as its ninth digit where the
    // prefix needs 0, and "1316555009x" has the right prefix and length but ends in a letter.
    bool want;
  } pattern[] = {{"13135559120", true},
                 {"13165550000", true},
                 {"13165550100", false},
                 {"1313555a000", false},
                 {"2313555000", false},
                 {"13165500099", false},
                 {"", false},
                 {"1316555009x", false}};
  for (const auto& c : pattern) EXPECT_EQ(MatchesBotNumberPattern(c.user), c.want) << c.user;
  // On the bot server neither the user nor the device matters.
  EXPECT_TRUE(JID({"anything", 0, 4, 0, "bot"}).IsBot());
}

TEST(JID, BotPhoneTable) {
  const auto& table = BotPhoneJIDs();
  auto hit = table.find(NewJID("867051314767696", "bot"));
  ASSERT_NE(hit, table.end());
  EXPECT_EQ(hit->second, NewJID("13135550002", S));
  EXPECT_EQ(table.at(NewJID("491811473512352", "bot")), NewJID("13165550064", S));
  // The same bot with device 1 is not found, since the lookup compares every field.
  EXPECT_EQ(table.count(JID{"867051314767696", 0, 1, 0, "bot"}), 0u);
  for (const auto& [bot, phone] : table) {
    EXPECT_EQ(bot.Server, "bot");
    // Ties the table to the pattern: a phone number added there must also be recognised by IsBot.
    EXPECT_TRUE(MatchesBotNumberPattern(phone.User)) << phone.User;
  }
}

TEST(JID, UserIntAndEmptiness) {
  EXPECT_EQ(NewJID("12345", S).UserInt(), 12345u);
  EXPECT_EQ(NewJID("abc", S).UserInt(), 0u);
  // 23 digits do not fit in 64 bits, so the result stops at the maximum instead of wrapping.
  EXPECT_EQ(NewJID("99999999999999999999999", S).UserInt(), UINT64_MAX);
  // Emptiness depends on the server alone: a user without a server is empty, a server without a
  // user is not.
  EXPECT_TRUE(NewJID("u", "").IsEmpty());
  EXPECT_FALSE(UserServerJID.IsEmpty());
}

TEST(JID, TextJSONAndDatabaseForms) {
  JID j = NewJID("1", "lid");
  // A kit::Error is true when it holds an error, so EXPECT_TRUE means failure here and
  // EXPECT_FALSE means success.
  EXPECT_TRUE(j.UnmarshalText("1.2.3@x"));
  EXPECT_EQ(j, NewJID("1", "lid"));
  EXPECT_FALSE(j.UnmarshalText("5:3@lid"));
  EXPECT_EQ(j, (JID{"5", 0, 3, 0, "lid"}));

  nlohmann::json doc = {{"jid", j}};
  EXPECT_EQ(doc.dump(), R"({"jid":"5:3@lid"})");
  EXPECT_EQ(doc["jid"].get<JID>(), j);
  // The JSON path reports a bad text by throwing, whereas UnmarshalText returns the error.
  EXPECT_THROW(nlohmann::json("1.2.3@x").get<JID>(), std::invalid_argument);

  EXPECT_EQ(EmptyJID.Value(), std::nullopt);
  EXPECT_EQ(j.Value(), "5:3@lid");
  JID scanned = j;
  // NULL counts as success and keeps the old value, so reusing one JID across rows carries the
  // previous row's value over.
  EXPECT_FALSE(scanned.Scan(std::monostate{}));
  EXPECT_EQ(scanned, j);
  EXPECT_FALSE(scanned.Scan(std::string("g.us")));
  EXPECT_EQ(scanned, GroupServerJID);
  EXPECT_FALSE(scanned.Scan(SQLBlob{"1@lid"}));
  EXPECT_EQ(scanned, NewJID("1", "lid"));
  kit::Error err = scanned.Scan(int64_t{5});
  EXPECT_EQ(err.text(), "unsupported type int64 for scanning JID");
  EXPECT_TRUE(scanned.Scan(std::string("u:x@lid")));
  // The failed scan above leaves the value from the blob scan in place.
  EXPECT_EQ(scanned, NewJID("1", "lid"));
}

// The three keys share user and server and differ in device or Integrator. Integrator is not
// printed, so the first and third have the same text "1@lid"; a map keyed by String() would merge
// them.
TEST(JID, HashUsesAllFields) {
  std::unordered_map<JID, int> m;
  m[NewJID("1", "lid")] = 1;
  m[JID{"1", 0, 1, 0, "lid"}] = 2;
  m[JID{"1", 0, 0, 3, "lid"}] = 3;
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m[NewJID("1", "lid")], 1);
}

}  // namespace
}  // namespace chatlane::types
