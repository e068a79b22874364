/*
 * Checks that app_main, called with no arguments, returns 0.
 */
#include <gtest/gtest.h>
#include "lib.hpp"

TEST(Core, EntryWithoutArgumentsReturns) { EXPECT_EQ(qh::app_main(0, nullptr), 0); }
