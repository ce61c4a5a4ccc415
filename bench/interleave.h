// Runs a benchmark program's cases in a random interleaving of their
// repetitions, so that a slow stretch of the machine or the state one case
// leaves behind does not fall on one case alone. The report takes each case's
// median.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace bench {

// Initializes the library with interleaving on unless the command line turns
// it off (a later flag wins). Returns false on an unknown argument.
inline bool InitializeInterleaved(int argc, char** argv) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static std::vector<char*> args;
  args.assign(argv, argv + argc);
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  return !benchmark::ReportUnrecognizedArguments(n, args.data());
}

}  // namespace bench
