/*
 * Checks how errors are matched, searched, named and wrapped, and how TRY passes a failure up
 * through callers. Two plain sentinels and a typed CodeError supply the errors for the matching
 * tests, which nest them with Errorf. Half, Quarter and CheckQuarter form a small call chain for
 * the TRY test.
 */
#include "kit/error.h"

#include <gtest/gtest.h>

#include "kit/format.h"
#include "kit/result.h"

namespace kit {
namespace {

const Error ErrA = NewError("a failed");
const Error ErrB = NewError("b failed");

// A typed error that matches any other CodeError with the same code.
struct CodeError {
  int code;
  std::string text;
  static constexpr std::string_view kTypeName = "*test.CodeError";
  std::string Text() const { return Sprintf("code %d: %s", code, text); }
  // As searches the target's causes too, so a target that merely wraps a CodeError with this code
  // also matches.
  bool Is(const Error& target) const {
    const CodeError* other = As<CodeError>(target);
    return other != nullptr && other->code == code;
  }
};

TEST(Error, SentinelsCompareByIdentityNotText) {
  Error same_text = NewError("a failed");
  EXPECT_TRUE(Is(ErrA, ErrA));
  EXPECT_FALSE(Is(same_text, ErrA));
  EXPECT_EQ(same_text.text(), ErrA.text());
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(Error(), ErrA));
  EXPECT_FALSE(Is(ErrA, Error()));
}

TEST(Error, IsAndAsThroughTwoLevelsAndTwoCauses) {
  Error typed = MakeError(CodeError{401, "unauthorized"});
  Error once = Errorf("failed to query: %w", typed);
  Error twice = Errorf("failed to connect: %w", once);
  EXPECT_EQ(twice.text(), "failed to connect: failed to query: code 401: unauthorized");
  ASSERT_NE(As<CodeError>(twice), nullptr);
  EXPECT_EQ(As<CodeError>(twice)->code, 401);
  EXPECT_EQ(As<CodeError>(Errorf("plain %v", typed)), nullptr);  // %v does not wrap

  // The first cause leads to ErrA one level down; `typed` sits under the second, through `twice`
  // and `once`, so finding both needs a walk of each branch.
  Error both = Errorf("%w and %w", Errorf("inner: %w", ErrA), twice);
  EXPECT_EQ(both.text(), "inner: a failed and failed to connect: failed to query: code 401: unauthorized");
  EXPECT_TRUE(Is(both, ErrA));
  EXPECT_TRUE(Is(both, typed));
  EXPECT_FALSE(Is(both, ErrB));
  EXPECT_EQ(both.causes().size(), 2u);
}

TEST(Error, TypedErrorMatchesByItsOwnRule) {
  Error got = Errorf("request: %w", MakeError(CodeError{404, "item-not-found"}));
  // The two errors are separate nodes, so identity fails and the match comes from CodeError::Is,
  // reached through the wrap: 404 equals 404 although the texts differ.
  EXPECT_TRUE(Is(got, MakeError(CodeError{404, "other text"})));
  EXPECT_FALSE(Is(got, MakeError(CodeError{500, "item-not-found"})));
  EXPECT_EQ(Sprintf("%T", MakeError(CodeError{1, ""})), "*test.CodeError");
  EXPECT_EQ(Sprintf("%T", ErrA), "*errors.errorString");
  EXPECT_EQ(Sprintf("%T", Errorf("x: %w", ErrA)), "*fmt.wrapError");
}

TEST(Error, NilCausesAreNotWrapped) {
  // Wrapping a success still makes a failure, but one with no causes.
  Error e = Errorf("x: %w", Error());
  EXPECT_EQ(e.text(), "x: %!w(<nil>)");
  EXPECT_TRUE(e.causes().empty());
}

// Comparing with != 0 also catches negative odd values, whose remainder is -1.
Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("odd value %d", v);
  return v / 2;
}

// TRY yields the value or returns the error from this function at once: 8 goes to 4 and then 2,
// while 6 goes to 3 and fails in the second call.
Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY(Half(h));
}

// Returns a bare Error rather than a Result, so TRY is exercised with both return types; the
// quarter itself is discarded.
Error CheckQuarter(int v) {
  TRY(Quarter(v));
  return {};
}

TEST(Result, TryReturnsEarlyWithTheError) {
  EXPECT_EQ(*Quarter(8), 2);
  Result<int> bad = Quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "odd value 3");
  // An Error converts to false on success, so this expects 4 to pass.
  EXPECT_FALSE(CheckQuarter(4));
  EXPECT_EQ(CheckQuarter(5).text(), "odd value 5");
  EXPECT_EQ(bad.value_or(-1), -1);
}

}  // namespace
}  // namespace kit
