/*
 * Checks how a channel map assigns device channels to its own channels and how it looks them up. A
 * channel may claim a device channel, carry a label, or stay at -1 until the full list is worked
 * out.
 */
#include <vector>

#include <gtest/gtest.h>

#include <orvaudiodevice/channel_map.h>

namespace orvaudiodevice {
namespace {

using enum orvmediatypes::AudioChannelLabel;

TEST(ChannelMapTest, UnclaimedChannelsGetDeviceChannelsThatNobodyElseHas) {
  struct Case {
    const char* mName;
    std::vector<long> mClaims;
    std::vector<long> mAdded;
    std::vector<long> mExpected;
  };
  // An unclaimed channel takes its own number if free, or else a free lower one. With 0 added,
  // channel 0 finds nothing and stays at -1 even though channel 1 keeps 1. Negative additions all
  // come out as -1.
  const std::vector<Case> cases = {
      {"no claims", {-1, -1, -1}, {}, {0, 1, 2}},
      {"own number taken", {1, -1}, {}, {1, 0}},
      {"nothing free below, and nothing spills above", {-1, -1}, {0}, {-1, 1, 0}},
      {"added far out", {0, 1}, {7}, {0, 1, 7}},
      {"added on no output", {0, 1}, {-1, -5}, {0, 1, -1, -1}},
  };
  for (const Case& c : cases) {
    ChannelMap map = ChannelMap::CreateDefaultChannelMap(static_cast<long>(c.mClaims.size()));
    for (long i = 0; i < map.GetNumberOfChannels(); ++i) map.SetChannel(i, c.mClaims[i]);
    for (const long added : c.mAdded) map.AddChannel({kMono}, added);
    EXPECT_EQ(map.GetDeviceChannels(), c.mExpected) << c.mName;
  }
}

TEST(ChannelMapTest, FindsOnlyWhatHasBeenClaimedOrLabelled) {
  ChannelMap map = ChannelMap::CreateDefaultChannelMap(2);
  EXPECT_EQ(map.Find(0), -1);
  // Unclaimed channels hold -1, which must not be found as if it were a device channel.
  EXPECT_EQ(map.Find(-1), -1);

  map.SetChannel(1, 4);
  map.SetChannelLayout(1, {kCenter});
  // The map has channels 0 and 1, so this claim is ignored.
  map.SetChannel(2, 5);
  EXPECT_EQ(map.Find(4), 1);
  EXPECT_EQ(map.Find(5), -1);
  EXPECT_EQ(map.GetDeviceChannelIndexForChannelLabel(kCenter), 4);
  EXPECT_EQ(map.GetDeviceChannelIndexForChannelLabel(kLeft), -1);
  EXPECT_EQ(map.GetDeviceChannelIndexForChannelLabelIndex(0), 0);
  EXPECT_EQ(map.GetDeviceChannelIndexForChannelLabelIndex(2), -1);

  // Channel 0 is now claimed but has no label, and looking for "no label" must not return it.
  map.SetChannel(0, 3);
  EXPECT_EQ(map.GetDeviceChannelIndexForChannelLabel(kNone), -1);
}

}  // namespace
}  // namespace orvaudiodevice
