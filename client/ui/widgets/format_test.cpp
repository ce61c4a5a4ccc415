/*
 * Pins the formatters' boundaries: each threshold is strict, so a value exactly at a boundary
 * stays in the smaller unit, and out-of-range input ends at the type's limit.
 */
#include "client/ui/widgets/format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// 10240 bytes is not above ten KiB, so it takes the one-decimal form "10.0KB", while 10241 moves
// to the whole form "10KB".
TEST(FormatSize, ThresholdsAreStrictAndUnitsTruncate) {
  struct Case {
    double bytes;
    const char* want;
  } cases[] = {
      {0, "0B"},
      {1024, "1024B"},
      {1025, "1.0KB"},
      {10240, "10.0KB"},
      {10241, "10KB"},
      {1048576, "1024KB"},
      {1048577, "1.0MB"},
      {10485760, "10.0MB"},
      {10485761, "10MB"},
      {15.99 * 1048576, "15MB"},
      {1073741824, "1024MB"},
      {1073741825, "1.0GB"},
      {10737418240.0, "10.0GB"},
      {10737418241.0, "10GB"},
      {5e15, "4656612GB"},  // beyond 2^31 GB still prints its value
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.bytes), c.want) << c.bytes;
}

TEST(FormatSpeed, ThresholdsAreStrict) {
  struct Case {
    int b;
    const char* want;
  } cases[] = {
      {0, "0B/s"},          {1024, "1024B/s"},     {1025, "1.0KB/s"},  {10240, "10.0KB/s"},
      {10241, "10KB/s"},    {1048576, "1024KB/s"}, {1048577, "1.0MB/s"}, {5 * 1048576 + 524288, "5.5MB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSpeed(c.b), c.want) << c.b;
}

TEST(FormatSize, AbsurdSizesStayInRange) {
  // 1e30 bytes is far beyond 2^63 GiB, so the quotient clamps to LLONG_MAX.
  EXPECT_EQ(FormatSize(1e30), "9223372036854775807GB");
  EXPECT_EQ(FormatSize(std::nan("")), "0B");
}

// 3600 gives an empty string: no hours are shown at exactly one hour, and its minutes are 0.
TEST(FormatTimeLeft, HoursMinutesAndDays) {
  struct Case {
    int s;
    const char* want;
  } cases[] = {
      {-5, ""},          {0, ""},          {59, ""},           {60, "1 mins"},  {3599, "59 mins"},
      {3600, ""},        {3601, "1 hrs"},  {3900, "1 hrs5 mins"}, {7199, "1 hrs59 mins"},
      {7200, "2 hrs"},   {7260, "2 hrs"},  {259200, "72 hrs"}, {259201, "3 days"}, {864000, "10 days"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimeLeft(c.s), c.want) << c.s;
}

}  // namespace
