// Seeded two-sided sync scenarios against the real daemon and devcloud.
//
//   MIVO_SCENARIO_SEED=N        run that one seed (replays a failure)
//   MIVO_SCENARIO_SEEDS=F:C     run C seeds from F (default 1:3)
//   MIVO_SCENARIO_STEPS=N       steps per seed (default 10)
//   MIVO_SCENARIO_CASE_TWINS=1  also make local names that differ only in
//                               letter case (off: see CaseTwinsReachTheService)
// A failure prints the seed, the step, every operation so far and what
// broke.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/scenario/runner.h"

namespace {

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

void RunSeeds(uint64_t first, uint64_t count, const scenario::Options& base) {
  for (uint64_t seed = first; seed < first + count; ++seed) {
    scenario::Options o = base;
    o.seed = seed;
    auto start = std::chrono::steady_clock::now();
    scenario::Result r = scenario::Run(o);
    if (r.skipped) GTEST_SKIP() << r.report;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("scenario seed %llu: %s after %d steps, %.1f s\n", (unsigned long long)seed, r.ok ? "ok" : "FAILED",
                r.steps_done, secs);
    std::fflush(stdout);
    EXPECT_TRUE(r.ok) << r.report;
  }
}

TEST(Scenario, SeededRuns) {
  scenario::Options o;
  o.steps = int(EnvNumber("MIVO_SCENARIO_STEPS", 10));
  o.case_twins = EnvNumber("MIVO_SCENARIO_CASE_TWINS", 0) != 0;
  if (std::getenv("MIVO_SCENARIO_SEED")) {
    RunSeeds(EnvNumber("MIVO_SCENARIO_SEED", 1), 1, o);
    return;
  }
  uint64_t first = 1, count = 3;
  if (const char* v = std::getenv("MIVO_SCENARIO_SEEDS"); v && *v) {
    char* end = nullptr;
    first = std::strtoull(v, &end, 10);
    count = (end && *end == ':') ? std::strtoull(end + 1, nullptr, 10) : 1;
  }
  RunSeeds(first, count, o);
}

}  // namespace
