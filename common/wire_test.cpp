#include "common/wire.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/api_se.h"

namespace {

using namespace api::se;

Json::Value ParseText(const std::string& text) {
  Json::Value v;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << text;
  return v;
}

// The record's text is `want` (keys, kinds, which fields appear), and the
// text read back gives the record again.
template <class T>
void RoundTrip(const T& rec, const std::string& want) {
  SCOPED_TRACE(want);
  EXPECT_EQ(wire::Compact(wire::ToJson(rec)), want);
  T back{};
  std::string why;
  EXPECT_TRUE(wire::FromJson(ParseText(want), &back, wire::kAllKeys, &why)) << why;
  EXPECT_TRUE(back == rec);
}

TEST(Wire, EveryRecordRoundTripsUnderItsKeys) {
  RoundTrip(LoginArgs{"ann", "p\"w", "desk"}, R"({"deviceName":"desk","password":"p\"w","userName":"ann"})");
  RoundTrip(AccountInfo{"ann", "Ann", "desk"}, R"({"deviceName":"desk","fullName":"Ann","userName":"ann"})");
  RoundTrip(AccountInfoEx{"ann", "a@b", true}, R"({"activated":true,"email":"a@b","userName":"ann"})");
  RoundTrip(SyncPath{"/", "/home/ann/Mivo é"}, R"({"local":"/home/ann/Mivo é","remote":"/"})");
  RoundTrip(std::vector<SyncPath>{{"/", ""}}, R"([{"local":"","remote":"/"}])");
  RoundTrip(Tasks{{{"/a", 5000000000, 1, 2, kTypeUpload}, {"/b", 0, 0, 0, kTypeDownload}}, 3},
            R"({"doing":[{"fsize":5000000000,"path":"/a","speed":2,"transferred":1,"type":17},)"
            R"({"fsize":0,"path":"/b","speed":0,"transferred":0,"type":18}],"todoCount":3})");
  RoundTrip(Tasks{}, R"({"doing":[],"todoCount":0})");
  RoundTrip(NetworkRate{7, 0}, R"({"downloadSpeed":0,"uploadSpeed":7})");
  RoundTrip(QuotaUsage{1LL << 40, 12345, 0, -1}, R"({"spaceQuota":1099511627776,"spaceUsage":12345,)"
                                                 R"("throughputQuota":0,"throughputUsage":-1})");
  // Times beyond 2^53 (100-ns units since 1970) stay exact.
  const MetricResult up{10, 2, 1, 4, 1, 0, 6, 3, 17659584000000001, 17659584000000999};
  const MetricResult down{0, 0, 3, 0, 0, 3, 0, 0, 0, 9223372036854775807};
  RoundTrip(Metric{up, down},
            R"({"download":{"end":9223372036854775807,"fileCount":0,"fileProcessed":0,"fsize":0,"otherCount":3,)"
            R"("otherProcessed":3,"start":0,"throughput":0,"transferring":0,"transferringFsize":0},)"
            R"("upload":{"end":17659584000000999,"fileCount":2,"fileProcessed":1,"fsize":10,"otherCount":1,)"
            R"("otherProcessed":0,"start":17659584000000001,"throughput":4,"transferring":3,"transferringFsize":6}})");
  RoundTrip(se::syncState{19}, R"({"state":19})");
  RoundTrip(se::statReq{"/home/ann/Mivo/a.txt"}, R"({"path":"/home/ann/Mivo/a.txt"})");
  RoundTrip(se::quickOpenArgs{"/help?a=1&t=x"}, R"({"url":"/help?a=1&t=x"})");
  // Event bodies.
  RoundTrip(StartSyncFileEvent{"i", "/a", kTypeDownload}, R"({"id":"i","path":"/a","type":18})");
  RoundTrip(FinishSyncFileEvent{"i", "/a", "x: boom", 0, kTypeUpload},
            R"({"code":0,"error":"x: boom","id":"i","path":"/a","type":17})");
  RoundTrip(MkdirEvent{"/d", "", 2, kTypeUpload}, R"({"code":2,"error":"","path":"/d","type":17})");
  RoundTrip(MoveEvent{"/a", "/b", "", 4294967295u, kTypeDownload},
            R"({"code":4294967295,"error":"","from":"/a","to":"/b","type":18})");
  RoundTrip(DeleteEvent{"/c", "", 3, kTypeUpload}, R"({"code":3,"error":"","path":"/c","type":17})");
  RoundTrip(SyncStateChangedEvent{-1}, R"({"state":-1})");
}

// Decodes `text` into a fresh record: "" when it was accepted, else the reason.
template <class T>
std::string Refusal(const std::string& text, T* out, wire::Keys keys = wire::kAllKeys) {
  std::string why;
  if (wire::FromJson(ParseText(text), out, keys, &why)) return "";
  EXPECT_FALSE(why.empty());
  return why;
}

TEST(Wire, MalformedRepliesAreRefusedWithTheFieldAtFault) {
  struct Case {
    const char* text;
    const char* why;  // "" when accepted
    int32_t state;    // what the record holds afterwards
  };
  const Case states[] = {
      {R"({"state":3})", "", 3},
      {R"({"STATE":4})", "", 4},  // keys match without regard to case
      {R"({"state":true})", "", 1},
      {R"({"state":1.0})", "state: integer in range expected, got real 1.0", -9},
      {R"({"state":"1"})", "state: integer in range expected, got string", -9},
      {R"({"state":4294967296})", "state: integer in range expected, got integer 4294967296", -9},
      {R"({"state":null})", "state: missing", -9},
      {R"({})", "state: missing", -9},
      {R"([])", "object expected, got array", -9},
      {R"(null)", "object expected, got null", -9},
  };
  for (const auto& tc : states) {
    SCOPED_TRACE(tc.text);
    se::syncState s{-9};
    EXPECT_EQ(Refusal(tc.text, &s), tc.why);
    EXPECT_EQ(s.State, tc.state);
  }

  AccountInfoEx ex;
  EXPECT_EQ(Refusal(R"({"userName":"a","email":"a@b","activated":1})", &ex),
            "activated: boolean expected, got integer 1");
  AccountInfo info;
  EXPECT_EQ(Refusal(R"({"userName":"a","fullName":"a"})", &info), "deviceName: missing");
  EXPECT_EQ(Refusal(R"({"userName":"a","fullName":7,"deviceName":"d"})", &info),
            "fullName: string expected, got integer 7");

  // A count must be a JSON integer; the half before a bad one stays.
  Metric m;
  EXPECT_EQ(Refusal(R"({"upload":{"fsize":1,"fileCount":3,"otherCount":0,"throughput":0,"fileProcessed":0,)"
                    R"("otherProcessed":0,"transferringFsize":0,"transferring":0,"start":0,"end":9},)"
                    R"("download":{"fsize":1,"fileCount":true}})",
                    &m),
            "download: fileCount: integer in range expected, got boolean");
  EXPECT_EQ(m.Upload.FileCount, 3);
  EXPECT_EQ(m.Upload.EndTime, 9);
  EXPECT_EQ(m.Download.FileCount, 0);

  // A numeric field takes a real too: cut toward zero, held within range.
  struct NumberCase {
    const char* value;
    const char* why;
    int64_t fsize;
  };
  const NumberCase numbers[] = {
      {"10", "", 10},
      {"10.0", "", 10},
      {"10.9", "", 10},
      {"-10.9", "", -10},
      {"1e12", "", 1000000000000},
      {"true", "", 1},
      {"9223372036854775808", "", INT64_MAX},
      {"1e300", "", INT64_MAX},
      {"-1e300", "", INT64_MIN},
      {"\"10\"", "upload: fsize: number expected, got string", -9},
  };
  for (const auto& tc : numbers) {
    SCOPED_TRACE(tc.value);
    Metric n;
    n.Upload.Fsize = -9;
    EXPECT_EQ(Refusal(std::string(R"({"upload":{"fsize":)") + tc.value + "}}", &n),
              tc.why[0] ? tc.why : "upload: fileCount: missing");
    EXPECT_EQ(n.Upload.Fsize, tc.fsize);
  }
  // Every byte count and speed of a transfer is numeric.
  Tasks wide;
  EXPECT_EQ(Refusal(R"({"doing":[{"path":"/a","fsize":5.5,"transferred":1e30,"speed":-2.5,"type":17}],)"
                    R"("todoCount":4})",
                    &wide),
            "");
  ASSERT_EQ(wide.Doing.size(), 1u);
  EXPECT_EQ(wide.Doing[0], (Task{"/a", 5, INT64_MAX, -2, 17}));
  // An integral field still refuses a real.
  EXPECT_EQ(Refusal(R"({"doing":[{"path":"/a","fsize":5,"transferred":1,"speed":2,"type":17.0}],"todoCount":4})",
                    &wide),
            "doing: [0] type: integer in range expected, got real 17.0");

  // A list's elements before a bad one are kept, in order; a null list is empty.
  Tasks t;
  EXPECT_EQ(Refusal(R"({"doing":[{"path":"/a","fsize":5,"transferred":1,"speed":2,"type":17},)"
                    R"({"path":"/b","fsize":"5"}],"todoCount":4})",
                    &t),
            "doing: [1] fsize: number expected, got string");
  ASSERT_EQ(t.Doing.size(), 1u);
  EXPECT_EQ(t.Doing[0].Path, "/a");
  Tasks none;
  EXPECT_EQ(Refusal(R"({"doing":null,"todoCount":0})", &none), "");
  EXPECT_EQ(Refusal(R"({"todoCount":0})", &none), "");
  EXPECT_EQ(Refusal(R"({"doing":{},"todoCount":0})", &none), "doing: array expected, got object");
  std::vector<SyncPath> paths;
  EXPECT_EQ(Refusal(R"([{"remote":"/","local":"/l"},{"remote":"/b"},{"remote":"/c","local":"/c"}])", &paths),
            "[1] local: missing");
  EXPECT_EQ(paths.size(), 1u);
}

TEST(Wire, RequestsMayLeaveKeysOut) {
  SyncPath p{"kept", ""};
  EXPECT_EQ(Refusal(R"({"Local":"/home/ann/Mivo"})", &p, wire::kKeysOptional), "");
  EXPECT_EQ(p.Remote, "kept");
  EXPECT_EQ(p.Local, "/home/ann/Mivo");
  // A present key still has to be of its kind.
  LoginArgs a;
  EXPECT_EQ(Refusal(R"({"userName":["ann"]})", &a, wire::kKeysOptional), "userName: string expected, got array");
}

// The client's replies and the daemon's requests go through the same
// decoding; only the named rules differ.
TEST(Wire, RulesDecideMissingKeysBooleansAndLists) {
  const Json::Value v = ParseText(R"({"doing":[{"path":"/a","fsize":5,"transferred":0,"speed":0,"type":17},)"
                                  R"({"path":"/b","fsize":true,"transferred":0,"speed":0,"type":18}]})");
  struct Case {
    const char* name;
    wire::Rules rules;
    bool ok;
    size_t doing;  // starting from one element already there
    std::string where;
  } cases[] = {
      {"replies", wire::kReplyRules, false, 3, "todoCount"},  // true is 1; the count is missing
      {"requests", wire::kLenientRules, false, 1, "doing,[1],fsize"},  // true is not an integer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tasks t;
    t.Doing.push_back({"/old", 0, 0, 0, 0});
    t.TodoCount = 7;
    wire::Problem p;
    EXPECT_EQ(wire::Decode(v, 0, c.rules, &t, &p), c.ok);
    EXPECT_EQ(t.Doing.size(), c.doing);
    std::string where;
    for (const auto& w : p.where) where += (where.empty() ? "" : ",") + w;
    EXPECT_EQ(where, c.where);
    EXPECT_EQ(t.TodoCount, 7);
  }
  // Under the lenient rules a null list clears it and a whole array
  // replaces it; an absent key leaves the field.
  Tasks t;
  t.Doing.push_back({"/old", 0, 0, 0, 0});
  wire::Problem p;
  ASSERT_TRUE(wire::Decode(ParseText(R"({"doing":null})"), 0, wire::kLenientRules, &t, &p));
  EXPECT_TRUE(t.Doing.empty());
  t.Doing.push_back({"/old", 0, 0, 0, 0});
  ASSERT_TRUE(wire::Decode(ParseText(R"({"doing":[{"path":"/n"}]})"), 0, wire::kLenientRules, &t, &p));
  ASSERT_EQ(t.Doing.size(), 1u);
  EXPECT_EQ(t.Doing[0].Path, "/n");
}

// Integer fields of every width take what fits and refuse the rest.
TEST(Wire, IntegersFitTheFieldOrAreRefused) {
  struct Case {
    const char* text;
    wire::Problem::Kind i32, u32, i64, u64;
  } cases[] = {
      {"0", wire::Problem::kNone, wire::Problem::kNone, wire::Problem::kNone, wire::Problem::kNone},
      {"-1", wire::Problem::kNone, wire::Problem::kRange, wire::Problem::kNone, wire::Problem::kRange},
      {"-2147483648", wire::Problem::kNone, wire::Problem::kRange, wire::Problem::kNone, wire::Problem::kRange},
      {"-2147483649", wire::Problem::kRange, wire::Problem::kRange, wire::Problem::kNone, wire::Problem::kRange},
      {"4294967295", wire::Problem::kRange, wire::Problem::kNone, wire::Problem::kNone, wire::Problem::kNone},
      {"-9223372036854775808", wire::Problem::kRange, wire::Problem::kRange, wire::Problem::kNone,
       wire::Problem::kRange},
      {"18446744073709551615", wire::Problem::kRange, wire::Problem::kRange, wire::Problem::kRange,
       wire::Problem::kNone},
      {"2.5", wire::Problem::kKind, wire::Problem::kKind, wire::Problem::kKind, wire::Problem::kKind},
      {"\"1\"", wire::Problem::kKind, wire::Problem::kKind, wire::Problem::kKind, wire::Problem::kKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Json::Value v = ParseText(c.text);
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    EXPECT_EQ(wire::ReadInteger(v, false, &i32), c.i32);
    EXPECT_EQ(wire::ReadInteger(v, false, &u32), c.u32);
    EXPECT_EQ(wire::ReadInteger(v, false, &i64), c.i64);
    EXPECT_EQ(wire::ReadInteger(v, false, &u64), c.u64);
    if (c.i64 == wire::Problem::kNone) {
      EXPECT_EQ(i64, v.asInt64());
    }
  }
}

// Under the numeric rule every JSON number fits: a fraction is cut toward
// zero and a number beyond the field's range is its nearest end, for
// unsigned fields too.
TEST(Wire, NumericIntegersAreCutAndHeldWithinRange) {
  struct Case {
    const char* text;
    int32_t i32;
    uint32_t u32;
  } cases[] = {
      {"-1.9", -1, 0},
      {"-5", -5, 0},
      {"4294967296", INT32_MAX, UINT32_MAX},
      {"1e300", INT32_MAX, UINT32_MAX},
      {"-1e300", INT32_MIN, 0},
      {"-9223372036854775808", INT32_MIN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Json::Value v = ParseText(c.text);
    int32_t i32 = 7;
    uint32_t u32 = 7;
    EXPECT_EQ(wire::ReadInteger(v, false, &i32, true), wire::Problem::kNone);
    EXPECT_EQ(wire::ReadInteger(v, false, &u32, true), wire::Problem::kNone);
    EXPECT_EQ(i32, c.i32);
    EXPECT_EQ(u32, c.u32);
  }
  // Still a number: a text or a boolean the rules do not take is refused.
  int64_t i = 7;
  EXPECT_EQ(wire::ReadInteger(ParseText("\"1\""), false, &i, true), wire::Problem::kKind);
  EXPECT_EQ(wire::ReadInteger(ParseText("true"), false, &i, true), wire::Problem::kKind);
  EXPECT_EQ(i, 7);
}

}  // namespace
