/*
 * Runs the built program with --version; it must end unaided, without a signal.
 */
#include <gtest/gtest.h>

#include "fakes/process_runner.hpp"

TEST(Binary, StartsAndEnds) {
  auto result = atb_test::run_program(ATB_BINARY, {.args = {"--version"}});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
}
