#include "platform/orvaudiodevice/portaudio/poll_pace.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace orvaudiodevice {
namespace {

using std::chrono::milliseconds;

constexpr double kRate = 48.0;  // Frames a millisecond.
constexpr long kBlock = 512;

struct Lumps {
  double mEvery;   // Milliseconds from one lump of room to the next.
  double mJitter;  // Up to this much early or late, in milliseconds.
  milliseconds mInterval;
  double mMostLooksPerLump;
};

struct Looks {
  double mPerLump = 0;
  double mLongestLag = 0;  // Milliseconds from the room for a block to the look that finds it.
  long mMissed = 0;        // Blocks that did not fit before the buffer ran dry.
};

// A sound server that frees room a lump at a time, at the pace of its own timer, and a pump that
// moves every block that fits and then waits as the pace says.
Looks Pump(const Lumps& lumps, int count) {
  constexpr long kBuffer = 2888;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(-lumps.mJitter, lumps.mJitter);
  PollPace pace(lumps.mInterval, milliseconds(60));
  Looks looks;
  double now = 0;
  double freed = 0;  // Room that the server has given, in frames.
  long written = 0;
  double nextLump = lumps.mEvery;
  int lumpsSeen = 0;
  double fitsSince = -1;
  long looksMade = 0;
  while (lumpsSeen < count) {
    while (nextLump <= now) {
      freed += lumps.mEvery * kRate;
      if (fitsSince < 0 && std::lround(freed) - written >= kBlock) fitsSince = nextLump;
      nextLump += lumps.mEvery + jitter(random);
      ++lumpsSeen;
    }
    long room = std::lround(freed) - written;
    if (room > kBuffer) ++looks.mMissed;
    ++looksMade;
    bool moved = false;
    while (room >= kBlock) {
      written += kBlock;
      room -= kBlock;
      moved = true;
    }
    if (moved) {
      looks.mLongestLag = std::max(looks.mLongestLag, now - fitsSince);
      fitsSince = -1;
    }
    now += static_cast<double>(pace.NextWait(moved).count());
  }
  looks.mPerLump = static_cast<double>(looksMade) / count;
  return looks;
}

// A look costs a wake of the thread and a call into the sound system, so it should come about
// once a lump, soon after a start, and no later after a block fits than the interval and the
// timer's jitter.
TEST(PollPaceTest, LooksAboutOnceForEachLumpOfRoomAndNoLaterThanTheInterval) {
  const Lumps table[] = {
      {.mEvery = 20.1, .mJitter = 0.3, .mInterval = milliseconds(8), .mMostLooksPerLump = 1.5},
      {.mEvery = 15.0, .mJitter = 0.3, .mInterval = milliseconds(8), .mMostLooksPerLump = 1.5},
      {.mEvery = 21.3, .mJitter = 2.0, .mInterval = milliseconds(8), .mMostLooksPerLump = 1.5},
      // A lump of less than a block.
      {.mEvery = 10.0, .mJitter = 0.5, .mInterval = milliseconds(3), .mMostLooksPerLump = 1.6},
  };
  constexpr int kLumpsInAPlay = 2000;
  constexpr int kLumpsAfterAStart = 25;
  constexpr double kMostLooksAfterAStart = 2;
  for (const Lumps& lumps : table) {
    EXPECT_LT(Pump(lumps, kLumpsAfterAStart).mPerLump, kMostLooksAfterAStart) << lumps.mEvery;
    const Looks looks = Pump(lumps, kLumpsInAPlay);
    EXPECT_LT(looks.mPerLump, lumps.mMostLooksPerLump) << lumps.mEvery;
    EXPECT_LE(looks.mLongestLag, lumps.mInterval.count() + 2 * lumps.mJitter) << lumps.mEvery;
    EXPECT_EQ(looks.mMissed, 0) << lumps.mEvery;
  }
}

}  // namespace
}  // namespace orvaudiodevice
