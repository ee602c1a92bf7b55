/*
 * Checks typed attribute reads against one sample node, first where they succeed and then where
 * they fail. The failure test runs its reads through a single AttrUtility, so the order of its
 * cases is also the order expected in the combined error. A last test covers the edges of the
 * signed 64-bit range.
 */
#include "chatlane/binary/attrs.h"

#include <gtest/gtest.h>

namespace chatlane::binary {
namespace {

using types::JID;

// Some values serve both tests: "big" is the largest uint64_t, so it reads as unsigned but
// overflows as signed, and "yes" is text that is not an accepted bool.
Node Sample() {
  return Node{"message",
              {{"id", "ABC"},
               {"from", types::NewJID("1", "lid")},
               {"t", "1700000000"},
               {"zero", "0"},
               {"neg", "-5"},
               {"ms", "1700000000123"},
               {"big", "18446744073709551615"},
               {"yes", "yes"},
               {"bool", "True"}},
              {}};
}

TEST(AttrUtility, TypedReads) {
  Node n = Sample();
  AttrUtility ag = n.AttrGetter();
  EXPECT_EQ(ag.String("id"), "ABC");
  EXPECT_EQ(ag.JID("from"), types::NewJID("1", "lid"));
  EXPECT_EQ(ag.Int("t"), 1700000000);
  EXPECT_EQ(ag.Uint64("big"), UINT64_MAX);
  EXPECT_TRUE(ag.Bool("bool"));
  EXPECT_EQ(ag.UnixTime("t").Unix(), 1700000000);
  EXPECT_EQ(ag.UnixMilli("ms").UnixMilli(), 1700000000123);
  // 1700000000123 ms leaves 123 ms past the whole second, which is 123000000 ns.
  EXPECT_EQ(ag.UnixMilli("ms").Nanosecond(), 123000000);
  auto [zero, found] = ag.GetUnixTime("zero", true);
  EXPECT_TRUE(found);
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(ag.UnixTime("neg").Unix(), -5);
  EXPECT_EQ(ag.OptionalString("missing"), "");
  EXPECT_EQ(ag.OptionalInt("missing"), 0);
  EXPECT_FALSE(ag.OptionalBool("missing"));
  EXPECT_TRUE(ag.OptionalUnixTime("missing").IsZero());
  EXPECT_TRUE(ag.OptionalJIDOrEmpty("missing").IsEmpty());
  EXPECT_EQ(ag.OptionalJID("missing"), std::nullopt);
  EXPECT_EQ(ag.OptionalJID("from"), types::NewJID("1", "lid"));
  // Holds only if none of the reads above recorded an error, the optional reads of "missing"
  // included.
  EXPECT_TRUE(ag.OK());
  EXPECT_FALSE(ag.Error());
}

TEST(AttrUtility, FailuresAreCollectedInOrder) {
  Node n = Sample();
  AttrUtility ag = n.AttrGetter();
  // Each `read` captures the shared `ag` by reference and must add an error, whose text is then
  // compared with `error`.
  struct Case {
    std::function<void()> read;
    std::string error;
  } cases[] = {
      {[&] { EXPECT_EQ(ag.String("from"), ""); }, "expected attribute 'from' to be string, but was types.JID"},
      {[&] { EXPECT_TRUE(ag.JID("id").IsEmpty()); }, "expected attribute 'id' to be JID, but was string"},
      {[&] { EXPECT_EQ(ag.Int("missing"), 0); }, "didn't find required attribute 'missing'"},
      {[&] { EXPECT_TRUE(ag.JID("missing").IsEmpty()); }, "didn't find required JID attribute 'missing'"},
      {[&] { EXPECT_FALSE(ag.Bool("yes")); },
       "failed to parse bool in attribute 'yes': parsing \"yes\": invalid syntax"},
      {[&] { EXPECT_EQ(ag.Int("id"), 0); }, "failed to parse int in attribute 'id': parsing \"ABC\": invalid syntax"},
      {[&] { EXPECT_EQ(ag.Uint64("neg"), 0u); },
       "failed to parse uint in attribute 'neg': parsing \"-5\": invalid syntax"},
      {[&] { EXPECT_EQ(ag.Int("big"), 0); },
       "failed to parse int in attribute 'big': parsing \"18446744073709551615\": value out of range"},
      {[&] { EXPECT_EQ(ag.OptionalString("from"), ""); }, "expected attribute 'from' to be string, but was types.JID"},
  };
  std::string all;
  for (const auto& c : cases) {
    c.read();
    // Stops the test here, since calling back() on an empty vector is undefined.
    ASSERT_FALSE(ag.Errors().empty());
    EXPECT_EQ(ag.Errors().back().text(), c.error);
    // Builds the list text by hand, with single spaces between the errors, to compare with
    // ErrorList::Text().
    all += (all.empty() ? "" : " ") + c.error;
  }
  EXPECT_FALSE(ag.OK());
  kit::Error err = ag.Error();
  EXPECT_EQ(err.text(), "[" + all + "]");
  ASSERT_NE(kit::As<ErrorList>(err), nullptr);
  EXPECT_EQ(kit::As<ErrorList>(err)->errors.size(), std::size(cases));
  // Only the "big" case has this cause, and it sits below two wrapping messages inside the list,
  // so the search must go through every level.
  EXPECT_TRUE(kit::Is(err, types::ErrNumberRange));
}

TEST(AttrUtility, IntRange) {
  Node n{"x", {{"min", "-9223372036854775808"}, {"max", "+9223372036854775807"}, {"over", "9223372036854775808"}}, {}};
  AttrUtility ag = n.AttrGetter();
  EXPECT_EQ(ag.Int("min"), INT64_MIN);
  EXPECT_EQ(ag.Int("max"), INT64_MAX);
  EXPECT_EQ(ag.Int("over"), 0);
  // "over" is one past the maximum and is the only failure; "min" has the same digits but fits
  // because of its sign.
  EXPECT_EQ(ag.Errors().size(), 1u);
}

}  // namespace
}  // namespace chatlane::binary
