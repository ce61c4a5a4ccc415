/*
 * Tests DecodePullEntry on parsed JSON: keys in any letter case, an exact key winning and absent
 * keys leaving fields untouched, and members of the wrong kind rejected.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include "daemon/zse/zse.h"

namespace zse {
namespace {

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  // A parse failure marks the test as failed but still returns v.
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << errs;
  return v;
}

TEST(DecodePullEntry, MatchesKeysWithoutRegardToCase) {
  PullEntry e;
  // NRetry is set to 7 so that the expected 0 shows decoding resets it.
  e.NRetry = 7;
  ASSERT_FALSE(DecodePullEntry(
      Parse(R"({"ID":"a","Pid":"p","NAME":"Readme.TXT","hash":"h","FSize":12,)"
            R"("EDITTIME":5000000000000000000,"Ver":9,"TYPE":1,"deleted":0})"),
      e));
  EXPECT_EQ(e, (PullEntry{"a", "p", "Readme.TXT", "h", 12, 5000000000000000000, 9, 1, 0, 0}));
}

TEST(DecodePullEntry, ExactKeyWinsAndAbsentKeysStay) {
  PullEntry e;
  e.Hash = "kept";
  ASSERT_FALSE(DecodePullEntry(Parse(R"({"NAME":"other","name":"exact","id":"x"})"), e));
  EXPECT_EQ(e.Name, "exact");
  EXPECT_EQ(e.Hash, "kept");
}

TEST(DecodePullEntry, WrongKindIsAnError) {
  PullEntry e;
  EXPECT_TRUE(DecodePullEntry(Parse(R"({"ver":"9"})"), e));
  // The value needs more than 32 bits, so "type" fails.
  EXPECT_TRUE(DecodePullEntry(Parse(R"({"type":4294967296})"), e));
  // An array at the top level is not an object.
  EXPECT_TRUE(DecodePullEntry(Parse(R"([1])"), e));
}

}  // namespace
}  // namespace zse
