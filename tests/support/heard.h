// Audio from a PositionRenderer, summed up as the stretches of the media that it holds.
#pragma once

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <span>
#include <vector>

#include "support/renderers.h"

namespace orvtest {

// Samples that follow one another in the media: from mFirst up to mEnd, or down to it, not
// including mEnd. Reverse play from position 100 to 0 is {99, -1}.
struct Stretch {
  long long mFirst;
  long long mEnd;

  bool operator==(const Stretch&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Stretch& stretch) {
    return out << stretch.mFirst << ".." << stretch.mEnd;
  }
};

// The stretches in channel 0. Shorter ones than `minLength` are taken for parts of a fade or a
// ramp, and left out, as silence is.
inline std::vector<Stretch> FindStretches(std::span<const float> samples,
                                          std::size_t minLength = 8) {
  std::vector<Stretch> stretches;
  for (std::size_t first = 0, end = 1; first < samples.size(); first = end++) {
    if (samples[first] < 1 || samples[first] != std::floor(samples[first])) continue;
    const float step = end < samples.size() && samples[end] == samples[first] - 1 ? -1.0F : 1.0F;
    while (end < samples.size() && samples[end] != 0 && samples[end] == samples[end - 1] + step)
      ++end;
    if (end - first < minLength) continue;
    stretches.push_back({PositionOf(samples[first]), PositionOf(samples[end - 1] + step)});
  }
  return stretches;
}

}  // namespace orvtest
