/*
 * Checks the JSON helpers end to end with two records described through WireFields. The tests
 * cover lenient decoding (exact key first, then case-insensitive, absent and null keys leaving
 * fields alone), the exact error texts for wrong kinds and ranges, strict Parse refusals, compact
 * key-ordered output that round-trips, Find's key preference, and UTF-8 checking and repair.
 */
#include "daemon/base/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Inner {
  std::string name;
  int32_t n = 0;
  static auto WireFields() { return std::make_tuple(wire::F("name", &Inner::name), wire::F("n", &Inner::n)); }
};

struct Rec {
  // A non-empty default shows when decoding leaves a field untouched.
  std::string id = "keep";
  int64_t time = 0;
  uint32_t small = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<Inner> items;
  Inner inner;
  Json::Value raw;
  // kOmitEmpty keeps this key out of encoded text while the string is empty.
  std::string omitted;
  static auto WireFields() {
    return std::make_tuple(wire::F("id", &Rec::id), wire::F("editTime", &Rec::time), wire::F("small", &Rec::small),
                           wire::F("flag", &Rec::flag), wire::F("ratio", &Rec::ratio),
                           wire::F("items", &Rec::items), wire::F("inner", &Rec::inner), wire::F("raw", &Rec::raw),
                           wire::F("omitted", &Rec::omitted, wire::kOmitEmpty));
  }
};

TEST(Json, DecodeFillsPresentKeysOnly) {
  Rec r;
  r.inner.name = "old";
  r.inner.n = 9;
  // Both "EDITTIME" and "editTime" are present; "small" is null, "inner" lacks "name", and "extra"
  // names no field.
  ASSERT_FALSE(json::Unmarshal(
      R"({"EDITTIME":1,"editTime":1380000000000000123,"flag":true,"ratio":2,
          "items":[{"Name":"a","n":-1},{"name":"b"}],"inner":{"n":3},"raw":{"x":[1]},
          "extra":"ignored","small":null})",
      &r))
      << "";
  EXPECT_EQ(r.id, "keep");
  EXPECT_EQ(r.time, 1380000000000000123LL);  // the exact key wins, past 2^53 without loss
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.ratio, 2.0);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "a");
  EXPECT_EQ(r.items[0].n, -1);
  EXPECT_EQ(r.items[1].name, "b");
  // The nested record decodes into the existing value, so "old" survives while n becomes 3.
  EXPECT_EQ(r.inner.name, "old");
  EXPECT_EQ(r.inner.n, 3);
  EXPECT_EQ(r.raw["x"][0].asInt(), 1);
  // A null value leaves the field at its prior 0.
  EXPECT_EQ(r.small, 0u);

  // Case-insensitive fallback when no exact key exists.
  Rec r2;
  // Neither key matches exactly, so each falls back to the case-insensitive match.
  ASSERT_FALSE(json::Unmarshal(R"({"ID":"x","EditTime":5})", &r2));
  EXPECT_EQ(r2.id, "x");
  EXPECT_EQ(r2.time, 5);
}

TEST(Json, WrongKindsAndRangesAreErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":5})", "field \"id\": json: cannot decode number into string"},
      {R"({"editTime":"5"})", "field \"editTime\": json: cannot decode string into integer"},
      {R"({"editTime":1.5})", "field \"editTime\": json: cannot decode number 1.5 into integer"},
      {R"({"editTime":1e3})", "field \"editTime\": json: cannot decode number 1000.0 into integer"},
      {R"({"editTime":9223372036854775808})", "field \"editTime\": json: number 9223372036854775808 out of range for integer"},
      {R"({"small":-1})", "field \"small\": json: number -1 out of range for integer"},
      {R"({"small":4294967296})", "field \"small\": json: number 4294967296 out of range for integer"},
      {R"({"flag":1})", "field \"flag\": json: cannot decode number into bool"},
      {R"({"ratio":"x"})", "field \"ratio\": json: cannot decode string into number"},
      {R"({"items":{}})", "field \"items\": json: cannot decode object into array"},
      {R"({"items":[{"n":"1"}]})", "field \"items\": field \"n\": json: cannot decode string into integer"},
      {R"([])", "json: cannot decode array into object"},
  };
  for (const Case& c : cases) {
    Rec r;
    err::Error e = json::Unmarshal(c.text, &r);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e.Text(), c.error) << c.text;
  }
}

TEST(Json, ParseRejectsWhatIsNotOneJsonValue) {
  // Covers empty text, white space only, a cut-off object, a trailing comma, text after the value,
  // a comment, single quotes, NaN and non-JSON text.
  for (const char* bad : {"", "  ", "{", "{\"a\":1,}", "{\"a\":1} x", "// c\n{}", "{'a':1}", "NaN", "<html>"}) {
    Json::Value v(7);
    err::Error e = json::Parse(bad, &v);
    EXPECT_TRUE(e) << bad;
    // A failed Parse does not touch the output value.
    EXPECT_EQ(v.asInt(), 7) << bad;  // left alone
  }
  EXPECT_EQ(json::Parse("", nullptr).Text(), "unexpected end of JSON input");
  // 100000 open brackets exceed the stack limit; Parse must return an error instead of throwing.
  std::string deep(100000, '[');
  Json::Value v;
  EXPECT_TRUE(json::Parse(deep, &v));

  ASSERT_FALSE(json::Parse(" \"text\" \n", &v));
  EXPECT_EQ(v.asString(), "text");
  std::vector<Inner> list;
  ASSERT_FALSE(json::Unmarshal(R"([{"name":"a"}])", &list));
  ASSERT_EQ(list.size(), 1u);
  // A null root clears the vector.
  ASSERT_FALSE(json::Unmarshal("null", &list));
  EXPECT_TRUE(list.empty());
}

TEST(Json, EncodeIsCompactAndRoundTrips) {
  Rec r;
  r.id = "é\"x";
  r.time = -13800000000000000LL;
  r.small = 4000000000u;
  r.flag = true;
  r.ratio = 0.5;
  r.items = {{"a", 1}};
  r.inner = {"i", 2};
  // Keys come out in sorted order, "raw" is written as null, and "omitted" is absent while empty.
  EXPECT_EQ(json::Marshal(r),
            R"({"editTime":-13800000000000000,"flag":true,"id":"é\"x","inner":{"n":2,"name":"i"},)"
            R"("items":[{"n":1,"name":"a"}],"ratio":0.5,"raw":null,"small":4000000000})");
  Rec back;
  ASSERT_FALSE(json::Unmarshal(json::Marshal(r), &back));
  EXPECT_EQ(back.id, r.id);
  EXPECT_EQ(back.time, r.time);
  EXPECT_EQ(back.small, r.small);
  EXPECT_EQ(back.items[0].name, "a");
  r.omitted = "now";
  // Once non-empty, the kOmitEmpty field is written.
  EXPECT_NE(json::Marshal(r).find(R"("omitted":"now")"), std::string::npos);
}

TEST(Json, FindPrefersExactKey) {
  Json::Value o;
  ASSERT_FALSE(json::Parse(R"({"Error":"upper","error":"lower","ERRORS":1})", &o));
  // The exact key wins over other case variants; "eRRor" has no exact match but still finds one.
  EXPECT_EQ(json::Find(o, "error")->asString(), "lower");
  EXPECT_EQ(json::Find(o, "Error")->asString(), "upper");
  EXPECT_NE(json::Find(o, "eRRor"), nullptr);
  EXPECT_EQ(json::Find(o, "err"), nullptr);
  // A non-object root has no members, so Find returns null.
  EXPECT_EQ(json::Find(Json::Value("x"), "x"), nullptr);
}


TEST(Utf8, ValidityAndRepairTable) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC3", false, "\xEF\xBF\xBD"},                       // cut short
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong '/'
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::ValidUtf8(c.in), c.valid) << c.in;
    EXPECT_EQ(json::ToValidUtf8(c.in), c.repaired) << c.in;
  }
  // Written JSON is valid UTF-8 whatever its strings hold, and still parses.
  Json::Value v(Json::objectValue);
  v["name"] = std::string("bad\xFF\xFEname");
  std::string text = json::Write(v);
  EXPECT_TRUE(json::ValidUtf8(text)) << text;
  Json::Value back;
  ASSERT_FALSE(json::Parse(text, &back));
  // Each of the two bad bytes became its own U+FFFD, and the written text parses back.
  EXPECT_EQ(back["name"].asString(), "bad\xEF\xBF\xBD\xEF\xBF\xBDname");
}

}  // namespace
