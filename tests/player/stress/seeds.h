// The seeds of a random schedule's tests: `count` from 1, or "first count" from an environment
// variable, so that a failure replays by its seed.
#pragma once

#include <cstdlib>
#include <numeric>
#include <sstream>
#include <vector>

namespace orvtest {

inline std::vector<unsigned> ChooseSeeds(const char* variable, unsigned count) {
  unsigned first = 1;
  if (const char* setting = std::getenv(variable)) std::istringstream(setting) >> first >> count;
  std::vector<unsigned> seeds(count);
  std::iota(seeds.begin(), seeds.end(), first);
  return seeds;
}

}  // namespace orvtest
