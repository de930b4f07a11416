// What the tests of an editor's operations have in common.
#pragma once

#include <cstdlib>
#include <initializer_list>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/player_rig.h"

namespace orvtest {

inline constexpr long long kSecond = 48000;
inline constexpr long long kBlockSize = 512;
inline constexpr long long kSamplesPerPicture = kSecond / 25;
// After a jump, a block or two may be missing, and the next ramps in.
inline constexpr long long kJumpLoss = 2 * kBlockSize + 128;

inline constexpr long kShortLatency = 2400;
inline constexpr long kRestartLatency = 6000;  // Every seek is a stop and a restart.

MATCHER_P2(IsWithin, low, high, "") { return low <= arg && arg <= high; }

// A stretch that begins with a jump to `position`.
MATCHER_P(RunsForwardFrom, position, "") {
  return position <= arg.mFirst && arg.mFirst <= position + kJumpLoss && arg.mEnd > arg.mFirst;
}

struct Region {
  long long mStart;
  long long mEnd;
  int mPasses = 1;
};

// Each region names the next, and the last the one at `loopRegion`.
inline orvplayer::PlayListData MakePlayList(std::initializer_list<Region> regions,
                                            int loopRegion = 0) {
  orvplayer::PlayListData list;
  list.mLoopRegion = loopRegion;
  for (const Region& region : regions) {
    list.mRegions.push_back(
        {std::ssize(list.mRegions), region.mStart, region.mEnd, region.mPasses});
  }
  for (std::size_t index = 0; index < list.mRegions.size(); ++index) {
    list.mRegions[index].mContinueStart = list.mRegions[list.GetNextIndex(index, true)].mStart;
  }
  return list;
}

// Plays on for longer than any latency, and checks that sound and clock are together. Only for a
// stretch without a seam.
inline void ExpectSoundAtPosition(PlayerRig& rig) {
  rig.Play(16);
  const std::vector<Stretch> stretches = rig.Play(4).GetStretches();
  ASSERT_EQ(stretches.size(), 1U);
  const long long direction = rig->GetSpeed() < 0 ? -1 : 1;
  const long long audible = stretches[0].mEnd - direction * rig.GetAudioStream().GetOutputLatency();
  EXPECT_LE(std::abs(audible - rig.GetSettledPosition()), kBlockSize + 2);
}

}  // namespace orvtest
