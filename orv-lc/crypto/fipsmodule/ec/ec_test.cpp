#include <gtest/gtest.h>
#include "fipsmodule/ec/internal.hpp"
namespace orv_lc {
namespace {
TEST(Ec, Builds) { EXPECT_NE(ec_group_p256(), nullptr); }
}  // namespace
}  // namespace orv_lc
