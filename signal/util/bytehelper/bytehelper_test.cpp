/*
 * Checks the slicing helpers at their edges, namely exact fit, zero and negative lengths, absent
 * input, padding and cutting, and then how MultiError gathers errors.
 */
#include "signal/util/bytehelper/bytehelper.h"

#include <gtest/gtest.h>

#include "signal/util/errorhelper/multi_error.h"

namespace signal_protocol::bytehelper {
namespace {

TEST(SplitThree, Cases) {
  std::string nine = "123456789";
  // 1 + 0 + 8 is exactly the nine bytes present, and the zero length yields an empty middle piece
  // rather than an error.
  auto ok = SplitThree(std::string_view(nine), 1, 0, 8);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[0], "1");
  EXPECT_EQ((*ok)[1], "");
  EXPECT_EQ((*ok)[2], "23456789");

  // The plain sum 1 - 1 + 8 would fit the eight bytes, so only the sign test can refuse this call.
  auto neg = SplitThree(std::string_view("12345678"), 1, -1, 8);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().text(), "Input too small: 3132333435363738");

  auto small = SplitThree(std::string_view("12345678"), 1, 0, 8);
  EXPECT_FALSE(small.ok());
  // Nothing is asked for here, yet an absent input still fails, unlike an empty one.
  auto none = SplitThree(std::nullopt, 0, 0, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "Input too small: ");
}

TEST(Helpers, SliceAndSplit) {
  auto a = SliceToArray("abc");
  EXPECT_EQ(a[0], 'a');
  EXPECT_EQ(a[3], 0);
  auto b = SliceToArray64(std::string(70, 'x'));
  EXPECT_EQ(b[63], 'x');
  auto [first, second] = Split("abcdef", 2, 3);
  EXPECT_EQ(first, "ab");
  EXPECT_EQ(second, "cde");
  EXPECT_EQ(Trim("abcdef", 4), "abcd");
  EXPECT_EQ(Trim("ab", 4), "ab");
}

TEST(MultiError, FirstTextWins) {
  errorhelper::MultiError m = errorhelper::NewMultiError();
  EXPECT_FALSE(m.HasErrors());
  EXPECT_EQ(m.Error(), "");
  // A default Error means success, so the collection must stay empty.
  m.Add(kit::Error());
  EXPECT_FALSE(m.HasErrors());
  kit::Error first = kit::NewError("first"), second = kit::NewError("second");
  m.Add(first);
  m.Add(second);
  EXPECT_TRUE(m.HasErrors());
  EXPECT_EQ(m.Error(), "first");
  kit::Error e = m.ToError();
  EXPECT_EQ(e.text(), "first");
  EXPECT_TRUE(kit::Is(e, first));
  EXPECT_TRUE(kit::Is(e, second));
}

}  // namespace
}  // namespace signal_protocol::bytehelper
