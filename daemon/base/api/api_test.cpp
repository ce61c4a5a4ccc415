/*
 * Checks the built-in texts and the "errno:N" fallback for codes without a row. It checks that a
 * later row replaces an earlier one for the same code, and that CodeOf finds a code through a wrap
 * but not in a plain error.
 */
#include "daemon/base/api/api.h"

#include <gtest/gtest.h>

namespace {

TEST(ApiErrno, RegistryTexts) {
  struct Case {
    int32_t code;
    const char* text;
  } cases[] = {{200, "OK"},         {298, "Partial OK"},         {400, "invalid arguments"},
               {599, "function fail"}, {9997, "timeout"},      {9998, "unexcepted response"},
               {1234, "errno:1234"}, {-5, "errno:-5"},          {404, "errno:404"}};
  for (const Case& c : cases) EXPECT_EQ(api::Errno(c.code).Text(), c.text) << c.code;
  EXPECT_EQ(api::Errno(api::EInvalidArgs).Text(), "invalid arguments");

  // Both rows name 4321 in one call; the second one overwrites the first.
  api::RegisterErrno({{4321, "first"}, {4321, "second"}});
  EXPECT_EQ(api::Errno(4321).Text(), "second");
  EXPECT_EQ(api::Errno(4321), api::Errno(4321));
  EXPECT_NE(api::Errno(4321), api::Errno(4322));
  EXPECT_EQ(api::CodeOf(err::Wrap("ctx", api::Errno(701))), 701);
  EXPECT_EQ(api::CodeOf(err::New("plain")), std::nullopt);
}

}  // namespace
