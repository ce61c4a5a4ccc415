/*
 * Checks the account line's 80 % threshold for text, colour and size, the quota bar's fill,
 * percentages far outside any real range, and SmallGauge's clipping; each case prints its input on
 * failure.
 */
#include "client/ui/widgets/account_menu_item.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "client/ui/widgets/small_gauge.h"

namespace {

// 79.6 already prints as 80% but stays blue and 250 wide: the text rounds the percentage, while
// colour and width compare it unrounded against 80.
TEST(AccountMenuItem, EightyPercentTurnsTheLineRedAndWider) {
  struct Case {
    double percent;
    const char* text;
    bool red;
    int width;
  } cases[] = {
      {0, "0% of 5.0GB used.", false, 250},
      {79.4, "79% of 5.0GB used.", false, 250},
      {79.6, "80% of 5.0GB used.", false, 250},
      {80.0, "80% of 5.0GB used. Time to get more space.", true, 335},
      {130, "130% of 5.0GB used. Time to get more space.", true, 335},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccountMenuItem::QuotaText(c.percent, 5368709120.0), c.text) << c.percent;
    EXPECT_EQ(AccountMenuItem::QuotaColour(c.percent) == wxColour(255, 0, 0), c.red) << c.percent;
    EXPECT_EQ(AccountMenuItem::Measure(c.percent), wxSize(c.width, 70)) << c.percent;
  }
}

TEST(AccountMenuItem, QuotaBarFill) {
  struct Case {
    double percent;
    int fill;
  } cases[] = {{-3, 0}, {0, 0}, {0.5, 1}, {50, 100}, {79.6, 159}, {99.9, 199}, {100, 200}, {130, 200}};
  for (const auto& c : cases) EXPECT_EQ(AccountMenuItem::QuotaFill(c.percent, 200), c.fill) << c.percent;
}

TEST(AccountMenuItem, AbsurdPercentagesStayInRange) {
  // 1e30 and -1e30 print as the int's two ends, and NaN prints as 0.
  EXPECT_EQ(AccountMenuItem::QuotaText(1e30, 5368709120.0), "2147483647% of 5.0GB used. Time to get more space.");
  EXPECT_EQ(AccountMenuItem::QuotaText(-1e30, 5368709120.0), "-2147483648% of 5.0GB used.");
  EXPECT_EQ(AccountMenuItem::QuotaText(std::nan(""), 5368709120.0).substr(0, 2), "0%");
}

TEST(SmallGauge, FilledWidthIsClippedToTheControl) {
  struct Case {
    int value, width, fill;
  } cases[] = {{0, 300, 0}, {50, 300, 150}, {100, 300, 300}, {130, 300, 300}, {INT_MAX, 300, 300}, {-5, 300, 0},
               {INT_MIN, 300, 0}};
  for (const auto& c : cases) EXPECT_EQ(SmallGauge::FilledWidth(c.value, c.width, 100), c.fill) << c.value;
}

}  // namespace
