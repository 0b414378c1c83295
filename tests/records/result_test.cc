/*
 * Checks Result and Status: message() is empty on success and holds the error text on failure.
 * ASSIGN_OR_RETURN and RETURN_IF_ERROR return the first failure unchanged and otherwise continue.
 */
#include "records/result.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

Status fails_with(const char* message) { return error(message); }

Result<int> doubled(Result<int> in) {
  // On failure the message is returned as it is, and v * 2 is never reached.
  ASSIGN_OR_RETURN(const int v, std::move(in));
  return v * 2;
}

Status passes_on(Status in) {
  RETURN_IF_ERROR(std::move(in));
  return ok_status();
}

TEST(Result, MessageIsEmptyOnSuccessAndTheTextOnFailure) {
  EXPECT_EQ(ok_status().message(), "");
  EXPECT_EQ(Result<int>(3).message(), "");
  EXPECT_EQ(fails_with("无法打开。").message(), "无法打开。");
  EXPECT_EQ(Result<int>(error("坏了。")).message(), "坏了。");
}

TEST(Result, MacrosPassTheFirstFailureUp) {
  EXPECT_EQ(*doubled(21), 42);
  EXPECT_EQ(doubled(error("x")).message(), "x");
  EXPECT_TRUE(passes_on(ok_status()).ok());
  EXPECT_EQ(passes_on(fails_with("y")).message(), "y");
}

}  // namespace
}  // namespace quorvane
