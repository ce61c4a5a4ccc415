// Uploads and downloads against devcloud in-process, over real HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/base/api/api.h"
#include "daemon/base/cc/cc.h"
#include "daemon/base/etag/etag.h"
#include "daemon/base/etag/etag_reader.h"
#include "daemon/base/log/log.h"
#include "daemon/base/rpc/rpc.h"
#include "daemon/service/ios/channel.h"
#include "daemon/service/ios/download.h"
#include "daemon/service/ios/metric.h"
#include "daemon/service/ios/objid.h"
#include "testing/devcloud.h"

namespace {

// One mebibyte, 1 << 20 = 1048576 bytes; a case size of 9 * kMiB + 7 is 9437191 bytes.
constexpr int64_t kMiB = 1 << 20;

// Adds the bearer header to every request.
class Bearer : public rpc::Transport {
 public:
  // Holds a shared reference to the wrapped transport and a fixed token for the wrapper's whole
  // life.
  Bearer(std::shared_ptr<rpc::Transport> inner, std::string token)
      : inner_(std::move(inner)), token_(std::move(token)) {}
  // The header is written into the caller's own request object, so `req` still carries it after
  // the call; the inner transport's response and error are returned unchanged.
  std::pair<rpc::ResponsePtr, err::Error> RoundTrip(rpc::Request& req) override {
    rpc::SetHeader(&req.headers, "Authorization", "Bearer " + token_);
    return inner_->RoundTrip(req);
  }

 private:
  std::shared_ptr<rpc::Transport> inner_;
  std::string token_;
};

// Collects log lines while it lives.
class LogCapture {
 public:
  // The sink captures `this`, so the object must outlive any logging done while it is installed;
  // the mutex lets lines arrive from whatever thread the code under test logs on.
  LogCapture() {
    mlog::SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      text_ += line;
    });
  }
  // Clearing the sink on destruction keeps the logger from calling into a destroyed capture.
  ~LogCapture() { mlog::SetSink(nullptr); }
  // Returns a copy taken under the lock, so callers can search it while logging goes on.
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  // Overlapping matches count, because each search resumes one past the previous hit: "aa" in
  // "aaa" counts 2.
  size_t Count(const std::string& s) {
    std::string t = Text();
    size_t n = 0;
    for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Deterministic pseudo-random bytes: the same (n, seed) always yields the same string, so uploaded
// and stored content can be compared byte for byte; n = 0 gives "". Each byte is `x >> 23` cut to
// 8 bits by the char cast, that is, bits 23 to 30 of the state.
std::string Data(int64_t n, uint32_t seed = 1) {
  std::string s(static_cast<size_t>(n), '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

// rfind starting at position 0 can only match at index 0, so this is a prefix test; an empty
// prefix always matches.
bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool Contains(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

class Transfer : public ::testing::Test {
 protected:
  // client_ and io_ are built from cloud_, which works only because cloud_ is declared before
  // them; call_once registers the transfer errnos a single time however many fixtures the process
  // builds.
  Transfer()
      : client_(std::make_shared<Bearer>(rpc::NewCurlTransport(), cloud_.access_token())),
        io_(cloud_.io_url(), client_) {
    static std::once_flag once;
    std::call_once(once, ios::RegisterErrnos);
  }

  // The file-system "/put/" URL handed to the upload as its callback, naming the target as root id
  // and name joined by ':' and passed through rpc::EncodeURI.
  std::string Callback(const std::string& name) {
    return cloud_.fs_url() + "/put/" + rpc::EncodeURI(cloud_.root_id() + ":" + name);
  }

  // The transfer requests (under /io) in order, without the /io prefix.
  std::vector<std::string> IoPaths() {
    std::vector<std::string> out;
    // Every server request is scanned; substr(3) drops "/io" and keeps the slash, so "/io/mkchan"
    // becomes "/mkchan".
    for (const auto& r : cloud_.server().Requests()) {
      if (StartsWith(r.path, "/io/")) out.push_back(r.path.substr(3));
    }
    return out;
  }

  // code and err come from ResumableUploadEx, data is its JSON reply, and valid is checked only
  // when there was no error.
  struct Upload {
    int code = 0;
    err::Error err;
    Json::Value data;
    bool valid = false;  // the bytes sent hash to the stored content's hash
  };

  // Uploads `data` as `name` in the root, the way the file-system client
  // does: through a hashing reader, with fast upload enabled.
  Upload Put(ios::Channel& ch, const std::string& name, const std::string& data, int32_t keys_max = 64,
             io::ReadSeeker* source = nullptr) {
    // `source`, when given, replaces the in-memory bytes as what the hashing reader reads, yet
    // Fsize still comes from `data`, so a source must yield exactly those bytes.
    cc::BytesReader bytes(data);
    ios::EtagReader er(source ? *source : bytes, etag::kChunkSize);
    ios::UploadParams p;
    p.Callback = Callback(name);
    p.Fsize = static_cast<int64_t>(data.size());
    p.InitFastUpload(&runner_, keys_max, etag::kChunkSize);
    Upload u;
    // Each Put draws a new fid from the channel before the upload starts.
    std::tie(u.code, u.err) = ch.ResumableUploadEx(ch.CreateFid(), &u.data, er, p);
    if (!u.err) u.valid = ios::Validate(er, p.Fsize, u.data["hash"].asString());
    return u;
  }

  // ASSERT_FALSE returns early on an upload error, so the hash and the stored file are compared
  // only for uploads that reported success.
  void ExpectStored(const std::string& name, const std::string& data, const Upload& u) {
    ASSERT_FALSE(u.err) << u.err;
    EXPECT_EQ(u.code, 200);
    EXPECT_TRUE(u.valid);
    EXPECT_EQ(u.data["hash"].asString(), etag::TextOf(data));
    auto stored = cloud_.server().ReadFile(cloud_.user(), "/" + name);
    ASSERT_TRUE(stored.has_value()) << name;
    EXPECT_TRUE(*stored == data) << name << ": stored content differs";
  }

  mivotest::DevCloud cloud_;
  rpc::Client client_;
  ios::Service io_;
  // Passed by pointer into every Put's fast-upload parameters.
  ios::ThreadRunner runner_;
};

// The cases straddle the switch between the plain and the keyed upload: 16383 bytes and an empty
// file go out in a single "/create/" request, while 16384 bytes and more send keys first and then
// the data from offset 0.
TEST_F(Transfer, SmallAndKeyedUploadsBySize) {
  struct Case {
    int64_t size;
    const char* first;  // the first data request
    size_t requests;    // transfer requests after /mkchan
  } cases[] = {
      {0, "/create/", 1},
      {16383, "/create/", 1},
      {16384, "/createWithKeys/", 2},  // keys, then the data from 0
      {9 * kMiB + 7, "/createWithKeys/", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Clearing per case means IoPaths holds just this case's /mkchan and its transfer requests.
    cloud_.server().ClearRequests();
    auto [ch, code, e] = io_.Mkchan();
    ASSERT_FALSE(e) << e;
    const std::string name = "f" + std::to_string(c.size);
    const std::string data = Data(c.size, static_cast<uint32_t>(c.size));
    Upload u = Put(ch, name, data);
    ExpectStored(name, data, u);
    auto paths = IoPaths();
    // One /mkchan plus the case's count: 2 for the plain cases, 3 for the keyed ones.
    ASSERT_EQ(paths.size(), 1 + c.requests);
    EXPECT_EQ(paths[0], "/mkchan");
    EXPECT_TRUE(Contains(paths[1], c.first)) << paths[1];
    EXPECT_TRUE(Contains(paths[1], "/fsize/" + std::to_string(c.size))) << paths[1];
    if (c.requests == 2) { EXPECT_TRUE(Contains(paths[2], "/put/") && paths[2].ends_with("/0")) << paths[2]; }
  }
}

TEST_F(Transfer, KeyedUploadOfHeldContentSendsNoData) {
  // The same 12 MiB content is uploaded twice; by the second time the server already holds it, so
  // the keys alone complete the upload.
  const std::string data = Data(12 * kMiB);
  auto [ch, code, e] = io_.Mkchan();
  ASSERT_FALSE(e);
  ExpectStored("first", data, Put(ch, "first", data));
  cloud_.server().ClearRequests();
  // A queue of one key: the keys go out in several requests.
  ExpectStored("second", data, Put(ch, "second", data, 1));
  auto paths = IoPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_TRUE(Contains(paths[0], "/createWithKeys/"));
  // No "/put/" anywhere proves no data bytes were sent; the last request must be "/putWithKeys/".
  for (const auto& p : paths) EXPECT_FALSE(Contains(p, "/put/")) << p;
  EXPECT_TRUE(Contains(paths.back(), "/putWithKeys/")) << paths.back();
}

TEST_F(Transfer, BrokenPutResumesFromTheReportedPosition) {
  const std::string data = Data(9 * kMiB);
  auto [ch, code, e] = io_.Mkchan();
  ASSERT_FALSE(e);
  cloud_.server().ClearRequests();
  // The server breaks the first data request after 5000000 bytes; the client must ask "/stat" for
  // the position and resume there, four transfer requests in all.
  cloud_.server().CutUploadAfter(5000000);
  LogCapture log;
  Upload u = Put(ch, "cut", data);
  ExpectStored("cut", data, u);
  auto paths = IoPaths();
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_TRUE(Contains(paths[0], "/createWithKeys/"));
  EXPECT_TRUE(paths[1].ends_with("/0") && Contains(paths[1], "/put/")) << paths[1];
  EXPECT_TRUE(paths[2].ends_with("/stat")) << paths[2];
  EXPECT_TRUE(paths[3].ends_with("/5000000") && Contains(paths[3], "/put/")) << paths[3];
  // Exactly one seek to the reported position is logged.
  EXPECT_EQ(log.Count("ResumableUploader.SeekTo: 5000000"), 1u) << log.Text();
}

TEST_F(Transfer, InvalidChannelGetsANewIdAndRestartsWithTheSameFid) {
  const std::string data = Data(100000);
  auto [ch, code, e] = io_.Mkchan();
  ASSERT_FALSE(e);
  const std::string old_id = ch->Id;
  cloud_.server().ClearRequests();
  // The first "/io/chan/" request fails as an invalid channel: the client must open a new channel
  // (a second /mkchan) and create again with the new id.
  cloud_.server().FailNext("/io/chan/", ios::kEInvalidChan);
  Upload u = Put(ch, "chan", data);
  ExpectStored("chan", data, u);
  EXPECT_NE(ch->Id, old_id);
  auto paths = IoPaths();
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_TRUE(StartsWith(paths[0], "/chan/" + old_id + "/createWithKeys/")) << paths[0];
  EXPECT_EQ(paths[1], "/mkchan");
  EXPECT_TRUE(StartsWith(paths[2], "/chan/" + ch->Id + "/createWithKeys/")) << paths[2];
  // Same fid in both creates.
  auto fid_of = [](const std::string& p) { return p.substr(p.find("/fid/"), p.find("/fsize/") - p.find("/fid/")); };
  EXPECT_EQ(fid_of(paths[0]), fid_of(paths[2]));
}

// An empty file is the exception: the invalid-channel code comes back to the caller unchanged,
// after one request.
TEST_F(Transfer, InvalidChannelOnAnEmptyFileIsReturnedAsItCame) {
  auto [ch, code, e] = io_.Mkchan();
  ASSERT_FALSE(e);
  cloud_.server().ClearRequests();
  cloud_.server().FailNext("/io/chan/", ios::kEInvalidChan);
  Upload u = Put(ch, "empty", "");
  EXPECT_EQ(u.code, ios::kEInvalidChan);
  EXPECT_TRUE(u.err);
  EXPECT_EQ(IoPaths().size(), 1u);  // no /mkchan, no retry
}

TEST_F(Transfer, FourPassesThenTheLastFailure) {
  const std::string data = Data(1000);
  auto [ch, code, e] = io_.Mkchan();
  ASSERT_FALSE(e);
  cloud_.server().ClearRequests();
  // 1000 bytes is below the keyed-upload size, so one "/create/" starts it; every data request is
  // then cut, and the upload gives up after four "/stat" plus "/put/" passes with the last
  // failure, storing nothing.
  cloud_.server().CutUploadAfter(10, 100);
  Upload u = Put(ch, "never", data);
  EXPECT_TRUE(u.err);
  EXPECT_NE(u.code, 200);
  auto paths = IoPaths();
  auto count = [&](const std::string& part) {
    // count_if returns a signed difference type, compared against plain int counts below.
    return std::count_if(paths.begin(), paths.end(), [&](const std::string& p) { return Contains(p, part); });
  };
  EXPECT_EQ(count("/create/"), 1);
  EXPECT_EQ(count("/stat"), 4);
  EXPECT_EQ(count("/put/"), 4);
  EXPECT_FALSE(cloud_.server().ReadFile(cloud_.user(), "/never").has_value());
}

TEST_F(Transfer, CancelDuringTheKeyPhaseStopsAtOnce) {
  // The daemon's order: hashing reader over progress reader over the file,
  // so the key thread itself meets the cancel.
  const std::string data = Data(6 * etag::kChunkSize);
  cc::BytesReader bytes(data);
  // Cancels once the progress offset reaches two chunks; with a one-key queue the key thread
  // reading through this reader meets the cancel, so no "/stat" is sent and nothing is stored.
  ios::MetricReader m(bytes, static_cast<int64_t>(data.size()));
  m.OnUpdated = [](ios::MetricReader& r) {
    if (r.Offset.load() >= 2 * etag::kChunkSize) r.Cancel();
  };
  auto [ch, code, e] = io_.Mkchan();
  ASSERT_FALSE(e);
  cloud_.server().ClearRequests();
  Upload u = Put(ch, "canceled", data, 1, &m);
  EXPECT_TRUE(u.err.Is(ios::EIoCanceled())) << u.err;
  for (const auto& p : IoPaths()) EXPECT_FALSE(Contains(p, "/stat")) << p;
  EXPECT_FALSE(cloud_.server().ReadFile(cloud_.user(), "/canceled").has_value());
}

TEST_F(Transfer, PoolHandsOutTheChannelFreedLast) {
  // The pool keeps freed channels stack-wise: freeing a then b hands out b then a, with code 200
  // and no server request.
  ios::Channels pool(io_, 2);
  EXPECT_EQ(pool.Cap(), 2);
  auto [a, ca, ea] = pool.Alloc();
  auto [b, cb, eb] = pool.Alloc();
  ASSERT_FALSE(ea);
  ASSERT_FALSE(eb);
  EXPECT_FALSE(a == b);
  pool.Free(a);
  pool.Free(b);
  cloud_.server().ClearRequests();
  auto [x, cx, ex] = pool.Alloc();
  auto [y, cy, ey] = pool.Alloc();
  EXPECT_TRUE(x == b);
  EXPECT_TRUE(y == a);
  EXPECT_EQ(cx, 200);
  EXPECT_TRUE(IoPaths().empty());

  // A pool of capacity 1 keeps only the first freed channel, so its second Alloc must call /mkchan
  // for a new one.
  ios::Channels one(io_, 1);
  one.Free(a);
  one.Free(b);  // dropped: one idle channel at most
  auto [p, cp, ep] = one.Alloc();
  EXPECT_TRUE(p == a);
  auto [q, cq, eq] = one.Alloc();  // a new one from the service
  ASSERT_FALSE(eq);
  EXPECT_FALSE(q == a || q == b);
  EXPECT_EQ(IoPaths(), std::vector<std::string>{"/mkchan"});
}

TEST_F(Transfer, FileIdsCountFromTheChannelsCreationTime) {
  // Clock starts at 1700000000 seconds plus 999 of the clock's smaller unit; the first fid is the
  // creation second plus one, "1700000001", and each later fid adds one.
  cc::time::ManualClock clock(1700000000 * cc::time::kSecond + 999);
  ios::Service io(cloud_.io_url(), client_, clock);
  auto [ch, code, e] = io.Mkchan();
  ASSERT_FALSE(e);
  EXPECT_TRUE(ch.Good());
  // A default-constructed Channel is not Good, unlike one from Mkchan.
  EXPECT_FALSE(ios::Channel().Good());
  EXPECT_EQ(ch.CreateFid(), "1700000001");
  EXPECT_EQ(ch.CreateFid(), "1700000002");
}

// --- downloads ----------------------------------------------------------------

// The file-system side of a download: posts the "/get" URL.
class TestGetter : public ios::Getter {
 public:
  // Calls the "/get" URL through the bearer client and fills the result the download reader
  // expects.
  explicit TestGetter(rpc::Client c) : c_(std::move(c)) {}
  std::pair<ios::DoGetRet, err::Error> DoGet(const std::string& url) override {
    ios::DoGetRet r;
    auto [code, e] = c_.Call(&r.Data, url);
    r.Code = code;
    if (e) {
      // On failure, only codes 608, 610 and 612 mark the download unresumable; any other failure
      // leaves the flag false so the reader may try again.
      r.Unresumable = code == 608 || code == 610 || code == 612;
      return {r, e};
    }
    // On success the download address is the reply's "url" text.
    r.URL = r.Data["url"].asString();
    return {r, nullptr};
  }

 private:
  rpc::Client c_;
};

class Download : public Transfer {
 protected:
  // Puts the file straight into the test server's store and returns its id for GetUrl.
  std::string Make(const std::string& name, const std::string& data) {
    auto res = cloud_.server().PutFile(cloud_.user(), "/" + name, data);
    EXPECT_EQ(res.code, 200);
    return res.id;
  }
  std::string GetUrl(const std::string& id) {
    // The id with ':' appended, encoded, then the fixture's sid and an empty "/base/" segment.
    return cloud_.fs_url() + "/get/" + rpc::EncodeURI(id + ":") + "/sid/" + sid_ + "/base/";
  }
  // The download GETs in order: their Range headers.
  std::vector<std::string> Ranges() {
    // Only GET requests are listed; a GET without a Range header shows as "", so a missing header
    // is still visible in the comparison.
    std::vector<std::string> out;
    for (const auto& r : cloud_.server().Requests()) {
      if (r.method != "GET") continue;
      auto it = r.headers.find("Range");
      out.push_back(it == r.headers.end() ? "" : it->second);
    }
    return out;
  }
  size_t Gets() {
    size_t n = 0;
    // Counts address lookups; a bool adds as 0 or 1.
    for (const auto& r : cloud_.server().Requests()) n += StartsWith(r.path, "/fs/get/");
    return n;
  }
  // Bytes returned alongside the final error are appended before the error is checked; an error
  // other than Eof fails the test but still returns what was read.
  static std::string ReadAll(io::Reader& r) {
    std::string out;
    char buf[65536];
    for (;;) {
      auto [n, e] = r.Read(buf, sizeof buf);
      out.append(buf, n);
      if (e) {
        EXPECT_EQ(e, io::Eof()) << e;
        return out;
      }
    }
  }

  // A fresh sid per fixture; getter_ can use client_ because base-class members are built first.
  std::string sid_ = ios::CreateSid();
  TestGetter getter_{client_};
};

TEST_F(Download, RangeHeaderAndSidCookie) {
  const std::string data = Data(1000);
  ios::ResumableReader r(GetUrl(Make("a", data)), sid_, getter_);
  // Request resolves the download address once, so the requests below are only the range GETs.
  ASSERT_FALSE(r.Request());
  cloud_.server().ClearRequests();
  for (auto [from, to] : {std::pair<int64_t, int64_t>{0, -1}, {100, 200}}) {
    auto [resp, e] = ios::GetRange(r.Ret.URL, sid_, from, to);
    ASSERT_FALSE(e) << e;
    EXPECT_EQ(resp->status, 206);
  }
  // from 0 with to -1 is an open-ended "bytes=0-"; from 100 to 200 becomes "bytes=100-199", so
  // `to` is exclusive.
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=0-", "bytes=100-199"}));
  for (const auto& req : cloud_.server().Requests()) {
    EXPECT_EQ(req.headers.count("Authorization"), 0u);
    auto c = req.headers.find("Cookie");
    ASSERT_NE(c, req.headers.end());
    EXPECT_EQ(c->second, "sid=" + sid_);
  }
}

TEST_F(Download, SeekMakesNoRequestAndTheNextReadReopensThere) {
  const std::string data = Data(3 * kMiB);
  ios::ResumableReader r(GetUrl(Make("b", data)), sid_, getter_);
  cloud_.server().ClearRequests();
  char buf[1000];
  // The first read opens at 0, which the address lookup precedes.
  auto [n, e] = r.Read(buf, sizeof buf);
  ASSERT_FALSE(e);
  EXPECT_EQ(std::string(buf, n), data.substr(0, n));
  EXPECT_EQ(r.Seek(5000, io::kSeekStart).first, 5000);
  EXPECT_EQ(r.Seek(0, io::kSeekCurrent).first, 5000);
  // The two seeks above sent nothing: still only the one range request.
  EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=0-"});
  std::string rest = ReadAll(r);
  EXPECT_TRUE(rest == data.substr(5000));
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=0-", "bytes=5000-"}));
  // The reopen at 5000 reused the address, so the lookup happened once.
  EXPECT_EQ(Gets(), 1u);
  EXPECT_FALSE(r.Close());
  // After Close, Seek(1, 2) reports io::InvalidArgument.
  EXPECT_EQ(r.Seek(1, 2).second, io::InvalidArgument());
}

TEST_F(Download, ExpiredAddressIsFetchedAgainForTheSameOffset) {
  const std::string data = Data(200000);
  ios::ResumableReader r(GetUrl(Make("c", data)), sid_, getter_);
  char buf[100];
  ASSERT_EQ(r.Read(buf, sizeof buf).first, 100u);
  // 100 bytes read plus 150 puts the reader at 250.
  r.Seek(150, io::kSeekCurrent);  // no request until the next read
  cloud_.server().ClearRequests();
  cloud_.server().FailNext("/dl/", ios::kEExpired);
  LogCapture log;
  std::string rest = ReadAll(r);
  EXPECT_TRUE(rest == data.substr(250));
  EXPECT_EQ(log.Count("ResumableReader: url expired, retry"), 1u) << log.Text();
  EXPECT_EQ(Gets(), 1u);
  // The expired answer triggers one fresh lookup and a second GET at the same offset 250.
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=250-", "bytes=250-"}));

  // Expired again and again: the third 704 in a row is the error.
  r.Seek(0, io::kSeekStart);
  // Ten expired answers in a row: the reader gives up and the read returns no bytes with the
  // expired code.
  cloud_.server().FailNext("/dl/", ios::kEExpired, 10);
  auto [n, e] = r.Read(buf, sizeof buf);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(api::CodeOf(e), std::optional<int32_t>(ios::kEExpired)) << e;
}

TEST_F(Download, UnresumableFileFailsWithoutFurtherRequests) {
  const std::string id = Make("d", Data(100));
  // The file is deleted first, so its "/get" lookup fails with a code TestGetter marks
  // unresumable.
  ASSERT_EQ(cloud_.server().Delete(cloud_.user(), "/d"), 200);
  ios::ResumableReader r(GetUrl(id), sid_, getter_);
  cloud_.server().ClearRequests();
  char buf[10];
  // Both reads fail the same way, yet one request was made in total: the unresumable result is
  // kept and not retried.
  for (int i = 0; i < 2; ++i) {
    auto [n, e] = r.Read(buf, sizeof buf);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e, ios::EIoUnresumable());
    EXPECT_EQ(e.Text(), "io unresumable");
  }
  EXPECT_EQ(cloud_.server().Requests().size(), 1u);
  EXPECT_TRUE(r.Ret.Unresumable);
}

TEST_F(Download, BrokenBodyIsReopenedOnceAtTheOffset) {
  const std::string data = Data(2 * kMiB);
  ios::ResumableReader r(GetUrl(Make("e", data)), sid_, getter_);
  cloud_.server().ClearRequests();
  // The body breaks after 300000 bytes; the reader reopens once from that offset and the joined
  // content equals the file.
  cloud_.server().CutDownloadAfter(300000);
  std::string got = ReadAll(r);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=0-", "bytes=300000-"}));
}

TEST_F(Download, WholeFileAnswerToARangeIsRefused) {
  // A server that ignores Range and always sends the whole file with 200.
  const std::string data = Data(5000);
  httplib::Server srv;
  srv.Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(data, "application/octet-stream");
  });
  // Binds an ephemeral loopback port; the listener runs on its own thread and is awaited for at
  // most 10 seconds.
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !srv.is_running() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }

  class Fixed : public ios::Getter {
   public:
    explicit Fixed(std::string u) : u_(std::move(u)) {}
    // Skips any lookup and always returns the local server's address.
    std::pair<ios::DoGetRet, err::Error> DoGet(const std::string&) override {
      ios::DoGetRet r;
      r.URL = u_;
      return {r, nullptr};
    }
    std::string u_;
  } getter("http://127.0.0.1:" + std::to_string(port) + "/f");
  {
    ios::ResumableReader r("unused", sid_, getter);
    char buf[100];
    // A 200 whole-file answer is acceptable for a read from offset 0.
    EXPECT_EQ(r.Read(buf, sizeof buf).first, 100u);  // from 0, 200 is the whole file
    r.Seek(1000, io::kSeekStart);
    // After seeking to 1000, the same 200 whole-file answer would give the wrong bytes, so the
    // read fails with api::ENetwork.
    auto [n, e] = r.Read(buf, sizeof buf);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(api::CodeOf(e), std::optional<int32_t>(api::ENetwork)) << e;
  }
  // The braces above destroy the reader before the server stops and its thread is joined.
  srv.stop();
  t.join();
}

// A download address is a capability: a failed download names its host
// only, in its error and in every log line.
TEST_F(Download, FailureNamesTheHostButNotTheAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The port stays bound and never listens, so a connection is refused and no
  // other program can take the port meanwhile (one that did, and never
  // answered, held the download until its time-out).
  struct Closer {
    int fd;
    // Closes the socket on every way out of the test, including a failed ASSERT.
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string host = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  class Fixed : public ios::Getter {
   public:
    explicit Fixed(std::string u) : u_(std::move(u)) {}
    std::pair<ios::DoGetRet, err::Error> DoGet(const std::string&) override {
      ios::DoGetRet r;
      r.URL = u_;
      return {r, nullptr};
    }
    std::string u_;
  } getter(host + "/dl/capability-7f3a/file.bin");
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink is installed before the reader exists, so lines logged during its destruction at the
  // closing brace are captured too.
  mlog::SetSink([&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  err::Error e;
  {
    ios::ResumableReader r("unused", sid_, getter);
    char buf[16];
    e = r.Read(buf, sizeof buf).second;
  }
  // Cleared before the checks, since the sink refers to locals of this test.
  mlog::SetSink(nullptr);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find(host), std::string::npos) << e;
  // The error names the host but none of the path after it.
  EXPECT_EQ(e.Text().find("capability"), std::string::npos) << e;
  std::lock_guard lock(mu);
  EXPECT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.find("capability"), std::string::npos) << l;
}

}  // namespace
