// The window of audio that one scrub position plays, as functions of plain values.
#pragma once

#include <algorithm>

#include <orvplayer/pipeline/transport/playable.h>
#include <orvplayer/pipeline/transport/time_math.h>

namespace orvplayer {

// One scrub frame in time units, rounded up to a multiple of 128.
inline long long ScrubWindowLength(long long timeScale, double frameSeconds) {
  constexpr long long kGranule = 128;
  const long long length = std::max(SecondsToTime(frameSeconds, timeScale), 0LL);
  return (length + kGranule - 1) / kGranule * kGranule;
}

// The window from `start` to `end`, moved back to end within `duration`. In reverse it is mirrored,
// to end where it would have begun.
inline Playable::ScrubRequest FitScrubWindow(long long start, long long end, long long duration,
                                             float speed) {
  const long long length = LimitTime(end) - LimitTime(start);
  end = LimitTime(std::min(end, duration));
  start = end - length;
  if (!(speed < 0)) return {start, start, start, end, speed, false};
  end = std::max(start, length);
  return {end - length, end, end, end, speed, false};
}

}  // namespace orvplayer
