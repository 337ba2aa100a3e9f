/*
 * Checks that core::trim strips only space, tab, CR and LF from both ends; form feed and vertical
 * tab stay.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Trim, OnlySpaceTabCarriageReturnAndLineFeed) {
  EXPECT_EQ(core::trim(" \t\r\n token \r\n\t "), "token");
  EXPECT_EQ(core::trim(" \t\r\n"), "");
  EXPECT_EQ(core::trim("\f"), "\f");
  EXPECT_EQ(core::trim("\vtoken\f"), "\vtoken\f");
  EXPECT_EQ(core::trim(" \f \v "), "\f \v");
  EXPECT_EQ(core::trim("a b"), "a b");
}

}  // namespace
