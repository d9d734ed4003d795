#include "common/error.hpp"

#include <gtest/gtest.h>

namespace atb {
namespace {

TEST(ErrorReport, WithoutCausesIsOneLine) {
  EXPECT_EQ(Error("A").report(), "A");
}

TEST(ErrorReport, SingleCauseIsIndentedWithoutNumber) {
  EXPECT_EQ(Error("B").context("A").report(), "A\n\nCaused by:\n    B");
}

TEST(ErrorReport, SeveralCausesAreNumberedFromZero) {
  EXPECT_EQ(Error("C").context("B").context("A").report(), "A\n\nCaused by:\n    0: B\n    1: C");
}

TEST(ErrorReport, MultiLineCausesKeepTheirIndent) {
  EXPECT_EQ(Error("x\ny").context("A").report(), "A\n\nCaused by:\n    x\n    y");
  EXPECT_EQ(Error("C").context("x\ny").context("A").report(),
            "A\n\nCaused by:\n    0: x\n       y\n    1: C");
}

TEST(ErrorChain, JoinsWithColons) {
  Error e = Error("inner").context("outer");
  EXPECT_EQ(e.chain_text(), "outer: inner");
  EXPECT_EQ(e.to_string(), "outer");
}

TEST(ErrorCode, PrefixBeforeColon) {
  EXPECT_TRUE(Error("agent_not_found: no such agent").starts_with_code("agent_not_found"));
  EXPECT_FALSE(Error("agent_not_found_x: no").starts_with_code("agent_not_found"));
}

Result<int> half(int x) {
  if (x % 2 != 0) return Error("odd");
  return x / 2;
}

Result<int> quarter(int x) {
  ATB_TRY(int h, half(x));
  return half(h).context("second half");
}

TEST(ResultTry, PropagatesAndWraps) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(3).error().chain_text(), "odd");
  EXPECT_EQ(quarter(6).error().chain_text(), "second half: odd");
}

}  // namespace
}  // namespace atb
