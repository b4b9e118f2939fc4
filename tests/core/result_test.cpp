// Result's hand-over of a failed step: NESTORA_TRY's value form and the kind an error keeps.
#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nestora {
namespace {

// A unique_ptr cannot be copied, so the steps that use this result compile only while the macro
// moves the value out.
Result<std::unique_ptr<int>> boxed(int v) {
  if (v < 0) return Error{"negative", ErrorKind::WebView2LoaderMissing};
  return std::make_unique<int>(v);
}

Result<void> checked(int v) {
  if (v == 0) return Error{"zero"};
  return ok();
}

// Every step's value is used in place; the first failure ends the function with its error.
Result<int> sum(int a, int b, int* ran) {
  const int first = *NESTORA_TRY(boxed(a));
  // Counts the steps passed so far. With a=2, b=-1 the first box and checked(-1) both pass, so ran
  // is 2 when the last box fails.
  ++*ran;
  NESTORA_TRY(checked(b));
  ++*ran;
  return first + *NESTORA_TRY(boxed(b));
}

TEST(NestoraTry, YieldsTheValueOrReturnsTheErrorUnchanged) {
  struct Case {
    int a, b;
    bool ok;
    // Holds the sum when ok is true, otherwise the number of steps passed before the failure.
    int value_or_ran;
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {2, 3, true, 5, "", ErrorKind::Other},
      {-1, 3, false, 0, "negative", ErrorKind::WebView2LoaderMissing},
      {2, 0, false, 1, "zero", ErrorKind::Other},
      {2, -1, false, 2, "negative", ErrorKind::WebView2LoaderMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
    int ran = 0;
    Result<int> r = sum(c.a, c.b, &ran);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value_or_ran);
    } else {
      EXPECT_EQ(ran, c.value_or_ran) << "no step after the failed one runs";
      EXPECT_EQ(r.error_text(), c.text);
      EXPECT_EQ(r.error().kind, c.kind);
    }
  }
}

TEST(NestoraTry, TheDeclaringFormStillHandsTheResultOver) {
  auto twice = [](int v) -> Result<int> {
    NESTORA_TRY(box, boxed(v));
    // The first star reaches the unique_ptr and the second the int, so 4 gives 8.
    return **box * 2;
  };
  EXPECT_EQ(*twice(4), 8);
  EXPECT_EQ(twice(-4).error().kind, ErrorKind::WebView2LoaderMissing);
}

TEST(ErrorKind, WrappingAddsTheStepAndKeepsTheCause) {
  const Error inner{"WebView2 is not available: no runtime", ErrorKind::WebView2RuntimeMissing};
  const Error outer = wrap("open window", inner);
  EXPECT_EQ(outer.text, "open window: WebView2 is not available: no runtime");
  // The kind must survive the added prefix, because a caller that sees just the outer error can
  // still tell the cause by it.
  EXPECT_EQ(outer.kind, ErrorKind::WebView2RuntimeMissing);
  // An error built from text alone gets the kind Other.
  EXPECT_EQ(Error{"plain"}.kind, ErrorKind::Other);
}

}  // namespace
}  // namespace nestora
