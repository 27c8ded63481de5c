#include <gtest/gtest.h>
#include "agent.h"
TEST(Settings, Placeholder) { EXPECT_TRUE(orvanta::truth_value(orvanta::Json("false"))); }
