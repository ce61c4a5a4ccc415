// Transfer speed: a 1 GiB file uploaded and downloaded through devcloud on
// loopback by the transfer client, against curl moving the same file to and
// from the same server in the same run (curl -T / curl -o).
//
// devcloud runs in a forked child process, so that this process is the
// daemon's side alone: its peak resident memory during a transfer is
// reported as peak_rss_MiB (for curl, the curl process's own peak).
//
// Every upload first changes 8 bytes in each 4 MiB chunk of the file, so
// that the service holds none of its chunks and every byte travels.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/file_source.h"
#include "bench/interleave.h"
#include "daemon/base/etag/etag.h"
#include "daemon/base/etag/etag_reader.h"
#include "daemon/base/rpc/rpc.h"
#include "daemon/service/ios/channel.h"
#include "daemon/service/ios/download.h"
#include "daemon/service/ios/objid.h"
#include "devcloud/server.h"

extern char** environ;

namespace {

constexpr int64_t kSize = int64_t{1} << 30;

struct Cloud {
  std::string base, token, root;
  pid_t pid = -1;
  int keep_alive = -1;  // the child serves until this pipe closes
};
Cloud g_cloud;
std::string g_dir;
std::string g_file;  // the 1 GiB source
std::string g_out;   // download destination
int g_serial = 0;  // counts the uploads; the newest is the file named UploadName()

std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "transfer_bench: %s\n", what.c_str());
  std::exit(1);
}

// Starts devcloud in a child process; returns once it serves.
void StartCloud() {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) Die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    devcloud::Options o;
    o.data_dir = g_dir + "/devcloud";
    devcloud::Server s(o);
    std::string line;
    if (err::Error e = s.Start()) {
      line = "error " + e.Text();
    } else {
      s.AddUser("bench", "bench-password");
      auto [t, e2] = s.SignIn("bench", "bench-password");
      line = s.BaseUrl() + " " + t.access_token + " " + s.RootId("bench");
    }
    line += "\n";
    if (::write(up[1], line.data(), line.size()) < 0) _exit(1);
    char c;
    while (::read(down[0], &c, 1) > 0) {
    }
    s.Stop();
    std::error_code ec;
    std::filesystem::remove_all(o.data_dir, ec);
    _exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  std::string line;
  char c;
  while (::read(up[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(up[0]);
  if (line.rfind("http", 0) != 0) Die("devcloud: " + line);
  size_t a = line.find(' '), b = line.find(' ', a + 1);
  g_cloud = {line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1), pid, down[1]};
}

void StopCloud() {
  if (g_cloud.pid < 0) return;
  ::close(g_cloud.keep_alive);
  int st;
  ::waitpid(g_cloud.pid, &st, 0);
}

void MakeFile() {
  int fd = ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Die("create " + g_file);
  std::vector<char> buf(4 << 20);
  uint64_t x = 88172645463325252ull;
  for (int64_t off = 0; off < kSize; off += static_cast<int64_t>(buf.size())) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&buf[i], &x, 8);
    }
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) Die("write " + g_file);
  }
  ::close(fd);
}

// New content in every chunk, so that nothing is deduplicated.
void MutateFile() {
  int fd = ::open(g_file.c_str(), O_WRONLY);
  if (fd < 0) Die("open " + g_file);
  uint64_t stamp = static_cast<uint64_t>(++g_serial) * 0x9e3779b97f4a7c15ull;
  for (int64_t off = 0; off < kSize; off += etag::kChunkSize) {
    if (::pwrite(fd, &stamp, sizeof stamp, off) != sizeof stamp) Die("pwrite");
  }
  ::close(fd);
}

// Writes back what the runs before left dirty (each stores a whole file on
// the same disk), so that no timed run pays for the writeback of the one
// before it: every case starts from the same state.
void Settle() { ::sync(); }

// Resets this process's peak resident size; PeakRssMiB reads it.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double PeakRssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double CpuSeconds(const struct rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU time of this process so far, all of its threads (the transfer client
// hashes on a thread of its own, which the benchmark's cpu column leaves out).
double ProcessCpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return CpuSeconds(ru);
}

struct CurlRun {
  double peak_rss_mib = 0;
  double cpu_seconds = 0;
};

// Runs curl; returns its peak resident size and the CPU time it used.
CurlRun RunCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) Die("cannot run curl");
  int st = 0;
  struct rusage ru {};
  ::wait4(pid, &st, 0, &ru);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) Die("curl failed");
  return {static_cast<double>(ru.ru_maxrss) / 1024.0, CpuSeconds(ru)};
}

class Bearer : public rpc::Transport {
 public:
  explicit Bearer(std::shared_ptr<rpc::Transport> inner) : inner_(std::move(inner)) {}
  std::pair<rpc::ResponsePtr, err::Error> RoundTrip(rpc::Request& req) override {
    rpc::SetHeader(&req.headers, "Authorization", "Bearer " + g_cloud.token);
    return inner_->RoundTrip(req);
  }

 private:
  std::shared_ptr<rpc::Transport> inner_;
};

rpc::Client& Client() {
  static rpc::Client c(std::make_shared<Bearer>(rpc::NewCurlTransport()));
  return c;
}

ios::Service& Io() {
  static ios::Service s(g_cloud.base + "/io", Client());
  return s;
}

// Every upload, the reference's or the client's, stores the file under a
// new name; the downloads fetch the newest, whichever case stored it.
std::string UploadName() { return "up" + std::to_string(g_serial); }

std::string Callback(const std::string& name) {
  return g_cloud.base + "/fs/put/" + rpc::EncodeURI(g_cloud.root + ":" + name);
}

// The address that stores the next upload, new content under a new name, in
// one request as curl sends it.
std::string NextCurlUpload() {
  MutateFile();
  auto [ch, code, e] = Io().Mkchan();
  if (e) Die("mkchan: " + e.Text());
  return g_cloud.base + "/io/chan/" + ch->Id + "/create/" + rpc::EncodeURI(Callback(UploadName())) + "/fid/" +
         ch.CreateFid() + "/fsize/" + std::to_string(kSize);
}

CurlRun CurlUpload(const std::string& url) {
  return RunCurl({"curl", "-sS", "-f", "-o", "/dev/null", "-X", "POST", "-T", g_file, "-H",
                  "Content-Type: application/octet-stream", "-H", "Authorization: Bearer " + g_cloud.token, url});
}

void BM_UploadCurl(benchmark::State& state) {
  double peak = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string url = NextCurlUpload();
    Settle();
    state.ResumeTiming();
    CurlRun run = CurlUpload(url);
    peak = std::max(peak, run.peak_rss_mib);
    cpu += run.cpu_seconds;
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["client_cpu_ms"] = cpu * 1000.0 / static_cast<double>(state.iterations());
}

void BM_UploadMivo(benchmark::State& state) {
  ios::ThreadRunner runner;
  double peak = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MutateFile();
    Settle();
    auto [ch, code, e] = Io().Mkchan();
    if (e) Die("mkchan: " + e.Text());
    ResetPeak();
    state.ResumeTiming();
    const double cpu0 = ProcessCpuSeconds();
    int fd = ::open(g_file.c_str(), O_RDONLY);
    bench::FileSource file(fd);
    ios::EtagReader er(file, etag::kChunkSize);
    er.HashBehind();  // as the daemon's upload of a file of more than a chunk
    ios::UploadParams p;
    p.Callback = Callback(UploadName());
    p.Fsize = kSize;
    p.InitFastUpload(&runner, 64, etag::kChunkSize);
    Json::Value data;
    auto [c, ue] = ch.ResumableUploadEx(ch.CreateFid(), &data, er, p);
    ::close(fd);
    if (ue) Die("upload: " + ue.Text());
    if (!ios::Validate(er, kSize, data["hash"].asString())) Die("upload: hash differs");
    cpu += ProcessCpuSeconds() - cpu0;
    peak = std::max(peak, PeakRssMiB());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["client_cpu_ms"] = cpu * 1000.0 / static_cast<double>(state.iterations());
}

// The download address of the last uploaded file.
std::string DownloadUrl(const std::string& sid) {
  Json::Value get;
  std::string name = UploadName();
  auto [code, e] = Client().Call(&get, g_cloud.base + "/fs/get/" + rpc::EncodeURI("/" + name) + "/sid/" + sid + "/base/");
  if (e) Die("get: " + e.Text());
  return get["url"].asString();
}

void BM_DownloadCurl(benchmark::State& state) {
  const std::string sid = ios::CreateSid();
  const std::string url = DownloadUrl(sid);
  double peak = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Settle();
    state.ResumeTiming();
    CurlRun run = RunCurl({"curl", "-sS", "-f", "-o", g_out, "-H", "Cookie: sid=" + sid, "-H", "Range: bytes=0-", url});
    peak = std::max(peak, run.peak_rss_mib);
    cpu += run.cpu_seconds;
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["client_cpu_ms"] = cpu * 1000.0 / static_cast<double>(state.iterations());
}

class Getter : public ios::Getter {
 public:
  std::pair<ios::DoGetRet, err::Error> DoGet(const std::string& url) override {
    ios::DoGetRet r;
    auto [code, e] = Client().Call(&r.Data, url);
    r.Code = code;
    if (!e) r.URL = r.Data["url"].asString();
    return {r, e};
  }
};

void BM_DownloadMivo(benchmark::State& state) {
  const std::string sid = ios::CreateSid();
  const std::string name = UploadName();
  const std::string get = g_cloud.base + "/fs/get/" + rpc::EncodeURI("/" + name) + "/sid/" + sid + "/base/";
  Getter getter;
  std::vector<char> buf(256 << 10);
  double peak = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Settle();
    ResetPeak();
    state.ResumeTiming();
    const double cpu0 = ProcessCpuSeconds();
    ios::ResumableReader r(get, sid, getter);
    int fd = ::open(g_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int64_t total = 0;
    for (;;) {
      auto [n, e] = r.Read(buf.data(), buf.size());
      if (n > 0 && ::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) Die("write");
      total += static_cast<int64_t>(n);
      if (e == io::Eof()) break;
      if (e) Die("download: " + e.Text());
    }
    ::close(fd);
    r.Close();
    if (total != kSize) Die("download: short");
    cpu += ProcessCpuSeconds() - cpu0;
    peak = std::max(peak, PeakRssMiB());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["client_cpu_ms"] = cpu * 1000.0 / static_cast<double>(state.iterations());
}

}  // namespace

// Each case runs one transfer a repetition, and the repetitions of all cases
// are interleaved: a case is not measured only after another one's writes,
// with the page cache and the service's store as that one left them.
void OneTransferARepetition(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
}
BENCHMARK(BM_UploadCurl)->Name("Upload/reference")->Apply(OneTransferARepetition);
BENCHMARK(BM_UploadMivo)->Name("Upload/transfer_client")->Apply(OneTransferARepetition);
BENCHMARK(BM_DownloadCurl)->Name("Download/reference")->Apply(OneTransferARepetition);
BENCHMARK(BM_DownloadMivo)->Name("Download/transfer_client")->Apply(OneTransferARepetition);

int main(int argc, char** argv) {
  g_dir = Env("MIVO_BENCH_DIR", ".");
  g_file = g_dir + "/transfer_bench.data";
  g_out = g_dir + "/transfer_bench.out";
  if (!bench::InitializeInterleaved(argc, argv)) return 1;
  StartCloud();  // before any thread of this process starts
  MakeFile();
  CurlUpload(NextCurlUpload());  // a download may come first
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopCloud();
  ::unlink(g_file.c_str());
  ::unlink(g_out.c_str());
  return 0;
}
