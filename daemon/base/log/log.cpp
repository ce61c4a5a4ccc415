/*
 * Holds the current log target and turns messages into finished lines. SetSink appends each new
 * target to a list that is never freed and publishes it through an atomic pointer. Output reads
 * that pointer without a lock and calls the sink; with no sink it writes to standard error under
 * the same mutex.
 */
#include "daemon/base/log/log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace mlog {
namespace {

using detail::Target;

std::mutex g_mu;  // guards kept() and serialises writes to stderr

// Every target ever set; never freed (see detail::current).
std::vector<std::unique_ptr<const Target>>& kept() {
  // Allocated and never deleted, so the kept targets survive static destruction for threads still
  // logging.
  static auto* targets = new std::vector<std::unique_ptr<const Target>>;
  return *targets;
}

}  // namespace

std::atomic<const Target*> detail::current{nullptr};

void SetSink(Sink sink, Wanted wanted) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (sink) {
    kept().push_back(std::make_unique<const Target>(Target{std::move(sink), std::move(wanted)}));
    detail::current.store(kept().back().get(), std::memory_order_release);
  } else {
    detail::current.store(nullptr, std::memory_order_release);
  }
}

std::string Format(const char* file, int line, const std::string& message) {
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form, since Output runs on any thread.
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
  // A newline is added only when missing, so "x\n" stays one line.
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

void Output(const char* file, int line, const std::string& message) {
  if (const Target* t = detail::current.load(std::memory_order_acquire)) {
    t->sink(Format(file, line, message));
    return;
  }
  std::string text = Format(file, line, message);
  std::lock_guard<std::mutex> lk(g_mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace mlog
