#include <gtest/gtest.h>

#include "core/text.h"

TEST(Text, Placeholder) { EXPECT_TRUE(sameText("Port", "PORT")); }
