#include "daemon/base/log/log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace mlog {
namespace {

struct Target {
  Sink sink;
  Wanted wanted;
};

std::mutex g_mu;  // guards g_sink and serialises writes to stderr
std::shared_ptr<const Target> g_sink;

}  // namespace

void SetSink(Sink sink, Wanted wanted) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (sink) {
    g_sink = std::make_shared<const Target>(Target{std::move(sink), std::move(wanted)});
  } else {
    g_sink.reset();
  }
}

std::string Format(const char* file, int line, const std::string& message) {
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string out;
  out.reserve(message.size() + 64);
  out += stamp;
  out += ' ';
  out += base;
  out += ':';
  out += std::to_string(line);
  out += ": ";
  out += message;
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

void Output(const char* file, int line, const std::string& message) {
  std::shared_ptr<const Target> sink;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    sink = g_sink;
    if (!sink) {
      std::string text = Format(file, line, message);
      std::fwrite(text.data(), 1, text.size(), stderr);
      return;
    }
  }
  if (sink->wanted && !sink->wanted()) return;
  sink->sink(Format(file, line, message));
}

}  // namespace mlog
