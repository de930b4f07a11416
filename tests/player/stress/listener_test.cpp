// The ear of the stress test, on play that it must pass.
#include <gtest/gtest.h>

#include "player/stress/listener.h"
#include "support/player_rig.h"

namespace orvtest {
namespace {

// On a device without latency the clock stands where the sound is, so a turn goes back over the
// sample heard last, and ramps in from it as after any jump.
TEST(Ear, FollowsATurnWhereTheSoundIs) {
  constexpr long long kStart = 10 * 48000;
  constexpr long kBlocksBetweenTurns = 20;
  constexpr int kBlocksJudged = 3;
  PlayerRig rig;
  orvplayer::AudioPlaybackStream& stream = rig.GetAudioStream();
  rig->SetStartTime(kStart);
  rig.Start();
  for (const float speed : {-1.0F, 1.0F}) {
    SCOPED_TRACE(testing::Message() << "a turn to speed " << speed);
    rig.Play(kBlocksBetweenTurns);
    ASSERT_EQ(rig.GetSettledPosition(), stream.GetCurrentRenderPosition());
    rig->SetSpeed(speed);
    rig.Settle();
    // The main thread takes the turn up for the stream, as the start of a take does, so that the
    // next block is judged at the new speed.
    stream.DispatchCommandQueue();
    for (int block = 0; block < kBlocksJudged; ++block) {
      EXPECT_TRUE(PullAndCheck(rig.mDevice, stream));
    }
  }
}

}  // namespace
}  // namespace orvtest
