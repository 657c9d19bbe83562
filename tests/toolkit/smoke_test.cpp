/*
 * Checks that the toolkit's string helpers link and convert one number.
 */
#include <gtest/gtest.h>
#include "zelk/utils/string.h"
TEST(Smoke, Builds) { EXPECT_EQ(QUV::fast_atoui32("12", 2), 12u); }
