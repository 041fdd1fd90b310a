/*
 * Builds the common code and checks unix_secs of the epoch is 0.
 */
#include <gtest/gtest.h>
#include "common/clock.h"
TEST(Smoke, Builds) { EXPECT_EQ(kf::unix_secs(std::chrono::system_clock::time_point{}), 0u); }
