// What is heard in steady play, through the factory and the device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/player_rig.h"

namespace orvtest {
namespace {

using testing::ElementsAre;

constexpr long long kBlock = 512;

TEST(Playback, PlaysEverySampleForward) {
  PlayerRig rig({.mVideo = true});
  rig.Start();
  EXPECT_THAT(rig.Play(400).GetStretches(), ElementsAre(Stretch{0, 400 * kBlock}));
  EXPECT_NEAR(rig->GetPosition(), 400 * kBlock, kBlock + 1);
}

TEST(Playback, PlaysEverySampleInReverseAndStopsAtTheStart) {
  PlayerRig rig({.mVideo = true});
  rig->SetStartTime(150'000);
  rig->SetSpeed(-1);
  rig->SetStopAtEndTime(true);
  rig.Start();
  EXPECT_THAT(rig.Play(400).GetStretches(), ElementsAre(Stretch{149'999, -1}));
  EXPECT_TRUE(rig->IsStopped());
  EXPECT_EQ(rig->GetPosition(), 0);
}

}  // namespace
}  // namespace orvtest
