/*
 * Tests the Result combinators: and_then chains a step that returns a Result, transform maps the
 * value, transform_error maps the error, and or_else recovers from the error. The same operations
 * are covered for the void Status form, for move-only values and errors, and for lvalue sources.
 * parse_digit provides either one success or one failure to start each chain. Step counters show
 * that steps after a failure never run and that the first error passes through unchanged.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace hearthkin {
namespace {

using IntResult = Result<int, std::string>;
using Status = Result<void, std::string>;

// Fails for anything outside '0' to '9'; otherwise it gives the digit's value, so '7' gives 7.
IntResult parse_digit(char c) {
  if (c < '0' || c > '9') {
    return fail(std::string("not a digit: ") + c);
  }
  return c - '0';
}

TEST(ResultTest, AndThenRunsTheStepOnlyOnSuccess) {
  struct Case {
    IntResult start;
    bool ok;
    int value;
    std::string error;
    int steps;
  };
  // In the third row, -1 is a success, so the step runs once and produces the error itself.
  Case cases[] = {
      {7, true, 14, "", 1},
      {fail(std::string("first")), false, 0, "first", 0},
      {-1, false, 0, "negative", 1},
  };
  for (Case& c : cases) {
    int steps = 0;
    IntResult out = c.start.and_then([&](int v) -> IntResult {
      ++steps;
      if (v < 0) {
        return fail(std::string("negative"));
      }
      return v * 2;
    });
    EXPECT_EQ(steps, c.steps) << c.error;
    ASSERT_EQ(out.ok(), c.ok) << c.error;
    if (c.ok) {
      EXPECT_EQ(*out, c.value);
    } else {
      EXPECT_EQ(out.error(), c.error);
    }
  }
}

TEST(ResultTest, ChainForwardsTheFirstErrorAndSkipsTheRest) {
  int later_steps = 0;
  auto count = [&](int v) -> IntResult {
    ++later_steps;
    return v;
  };
  // 'x' fails, so neither count step runs and the error passes through as it was; with '4' both
  // steps run and 4 survives.
  IntResult out = parse_digit('x').and_then(count).and_then(count);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "not a digit: x");
  EXPECT_EQ(later_steps, 0);

  IntResult good = parse_digit('4').and_then(count).and_then(count);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  EXPECT_EQ(later_steps, 2);
}

// The step may return a different value type: 3 becomes three asterisks, or a Status whose failure
// replaces the success.
TEST(ResultTest, AndThenMayChangeTheValueType) {
  Result<std::string, std::string> out =
      parse_digit('3').and_then([](int v) -> Result<std::string, std::string> {
        return std::string(static_cast<std::size_t>(v), '*');
      });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "***");

  Status checked = parse_digit('3').and_then([](int v) -> Status {
    if (v > 2) {
      return fail(std::string("too big"));
    }
    return {};
  });
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "too big");
}

TEST(ResultTest, TransformMapsOnlyTheValue) {
  Result<std::string, std::string> text =
      parse_digit('5').transform([](int v) { return std::to_string(v + 1); });
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "6");

  bool called = false;
  Result<std::string, std::string> failed = parse_digit('?').transform([&](int v) {
    called = true;
    return std::to_string(v);
  });
  EXPECT_FALSE(called);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "not a digit: ?");
}

TEST(ResultTest, TransformToNothingGivesAStatus) {
  int seen = 0;
  auto keep = [&](int v) { seen = v; };
  // A step that returns nothing turns the result into Status, the same type as Result<void,
  // std::string>.
  static_assert(std::is_same_v<decltype(parse_digit('1').transform(keep)), Status>);
  Status done = parse_digit('8').transform(keep);
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(seen, 8);

  Status failed = parse_digit('a').transform(keep);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "not a digit: a");
  // seen stays 8 because keep is skipped on the failure.
  EXPECT_EQ(seen, 8);
}

TEST(ResultTest, TransformErrorMapsOnlyTheError) {
  struct Wrapped {
    std::string text;
  };
  int calls = 0;
  auto wrap = [&](const std::string& e) {
    ++calls;
    return Wrapped{"wrapped: " + e};
  };
  // On success the value passes through unchanged and wrap is never called, even though the error
  // type changes.
  Result<int, Wrapped> good = parse_digit('2').transform_error(wrap);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 2);
  EXPECT_EQ(calls, 0);

  Result<int, Wrapped> bad = parse_digit('z').transform_error(wrap);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "wrapped: not a digit: z");
  EXPECT_EQ(calls, 1);
}

TEST(ResultTest, OrElseRecoversOnlyFromTheError) {
  auto fallback = [](const std::string& e) -> Result<int, int> {
    if (e == "not a digit: -") {
      return 0;
    }
    return fail(static_cast<int>(e.size()));
  };
  struct Case {
    char input;
    bool ok;
    int value;
  };
  // 'q' fails with "not a digit: q", which is 14 characters, and the fallback turns that length
  // into the int error 14; '-' is recovered to 0.
  const Case cases[] = {{'6', true, 6}, {'-', true, 0}, {'q', false, 14}};
  for (const Case& c : cases) {
    Result<int, int> out = parse_digit(c.input).or_else(fallback);
    ASSERT_EQ(out.ok(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *out : out.error(), c.value) << c.input;
  }
}

TEST(ResultTest, StatusCombinators) {
  const Status good;
  const Status bad = fail(std::string("broken"));

  // Status steps take no value. Transforming the failure forwards "broken", and transform_error
  // turns its six characters into 6.
  int steps = 0;
  auto step = [&]() -> IntResult {
    ++steps;
    return 1;
  };
  IntResult from_good = good.and_then(step);
  IntResult from_bad = bad.and_then(step);
  EXPECT_EQ(steps, 1);
  ASSERT_TRUE(from_good.ok());
  EXPECT_EQ(*from_good, 1);
  ASSERT_FALSE(from_bad.ok());
  EXPECT_EQ(from_bad.error(), "broken");

  IntResult answer = good.transform([] { return 42; });
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, 42);
  Status again = bad.transform([] {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "broken");

  Result<void, std::size_t> sized =
      bad.transform_error([](const std::string& e) { return e.size(); });
  ASSERT_FALSE(sized.ok());
  EXPECT_EQ(sized.error(), 6u);
  EXPECT_TRUE(good.transform_error([](const std::string& e) { return e.size(); }).ok());

  Result<void, int> recovered =
      bad.or_else([](const std::string&) -> Result<void, int> { return {}; });
  EXPECT_TRUE(recovered.ok());
  Result<void, int> still =
      bad.or_else([](const std::string&) -> Result<void, int> { return fail(3); });
  ASSERT_FALSE(still.ok());
  EXPECT_EQ(still.error(), 3);
}

TEST(ResultTest, MoveOnlyValuesAndErrorsPassThrough) {
  using Owned = std::unique_ptr<int>;
  using OwnedResult = Result<Owned, std::unique_ptr<std::string>>;

  // Rvalue sources move the owned value or error into the step, so unique_ptr works on both sides.
  OwnedResult made = std::make_unique<int>(5);
  Result<int, std::unique_ptr<std::string>> read =
      std::move(made).transform([](Owned p) { return *p + 1; });
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, 6);

  // 9 is doubled in place and handed back by the same owner, giving 18.
  OwnedResult chained = OwnedResult(std::make_unique<int>(9)).and_then([](Owned p) -> OwnedResult {
    *p *= 2;
    return p;
  });
  ASSERT_TRUE(chained.ok());
  EXPECT_EQ(**chained, 18);

  OwnedResult failed = fail(std::make_unique<std::string>("gone"));
  Result<int, std::unique_ptr<std::string>> forwarded = std::move(failed).and_then(
      [](Owned) -> Result<int, std::unique_ptr<std::string>> { return 0; });
  ASSERT_FALSE(forwarded.ok());
  EXPECT_EQ(*forwarded.error(), "gone");

  Result<void, std::unique_ptr<std::string>> status = fail(std::make_unique<std::string>("x"));
  Result<void, std::string> text =
      std::move(status).transform_error([](std::unique_ptr<std::string> e) { return *e + "!"; });
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "x!");
}

TEST(ResultTest, LvalueChainsLeaveTheSourceIntact) {
  Result<std::string, std::string> name = std::string("hearth");
  // Called on an lvalue, the step receives the value without taking ownership of it, so the source
  // reads the same afterwards.
  Result<std::size_t, std::string> size =
      name.transform([](const std::string& s) { return s.size(); });
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 6u);
  EXPECT_EQ(*name, "hearth");

  Result<std::string, std::string> bad = fail(std::string("kept"));
  Result<std::size_t, std::string> forwarded = bad.and_then(
      [](const std::string& s) -> Result<std::size_t, std::string> { return s.size(); });
  ASSERT_FALSE(forwarded.ok());
  EXPECT_EQ(forwarded.error(), "kept");
  EXPECT_EQ(bad.error(), "kept");

  // A step that takes the value by reference may change it in place.
  Result<std::string, std::string> grown = std::string("ab");
  // A void step on an lvalue gives a Status, while its edit stays visible in grown.
  Status appended = grown.transform([](std::string& s) { s += "c"; });
  EXPECT_TRUE(appended.ok());
  EXPECT_EQ(*grown, "abc");
}

}  // namespace
}  // namespace hearthkin
