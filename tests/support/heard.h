// Audio from a PositionRenderer, summed up as the stretches of the media that it holds.
#pragma once

#include <algorithm>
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

// Whether the media from `position` on is faded in over `length` samples, so that none of them is
// lost: each moves from the held sample where the fade begins toward the media's own.
inline bool FadesIn(std::span<const float> samples, long long position, std::size_t length = 128) {
  const auto value = [](long long at) { return static_cast<float>(at + 1); };
  for (std::size_t end = length; end < samples.size(); ++end) {
    if (samples[end] != value(position + static_cast<long long>(length))) continue;
    const float held = samples[end - length];
    bool faded = true;
    for (std::size_t index = 0; index < length && faded; ++index) {
      const float share = static_cast<float>(index) / static_cast<float>(length);
      const float media = value(position + static_cast<long long>(index));
      faded = std::abs(samples[end - length + index] - (held + (media - held) * share)) <=
              0.5F + media * 1e-6F;
    }
    if (faded) return true;
  }
  return false;
}

// Where neighbouring samples of channel 0 come from places further apart than the pace of play on
// either side of them, `steepness` times over: a cut that no fade or ramp smooths. Silence is no
// place, so play that begins or ends at silence is no cut. A fade that is not a straight line, as
// where two fades multiply, grows its steps by up to twice.
inline std::vector<std::size_t> FindHardCuts(std::span<const float> samples, float steepness = 1) {
  std::vector<std::size_t> cuts;
  for (std::size_t index = 1; index + 2 < samples.size(); ++index) {
    const float before = samples[index];
    const float after = samples[index + 1];
    if (before == 0 || after == 0) continue;
    const float pace =
        std::max(std::abs(before - samples[index - 1]), std::abs(samples[index + 2] - after));
    if (std::abs(after - before) > steepness * pace + 2) cuts.push_back(index);
  }
  return cuts;
}

}  // namespace orvtest
