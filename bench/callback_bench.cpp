// One device callback of a playing player, against a plain copy of its block. The figure covers
// everything from the driver's request to the filled block; the copy stays in the first cache.
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "bench/ratio.h"
#include "support/player_rig.h"
#include "support/stream_access.h"

namespace {

constexpr long kBlock = 512;
// At double speed, a round uses up one rendered buffer.
constexpr int kBlocksPerRound = 32;
constexpr long long kSeconds = 3600;

orvbench::Timing TimeCallback(float speed, long channels) {
  const orvtest::RigOptions options{.mDevice = {.mBlockSize = kBlock, .mOutputChannels = channels},
                                    .mChannels = channels,
                                    .mSeconds = kSeconds};
  const long long middle = kSeconds * options.mSampleRate / 2;
  orvtest::PlayerRig rig(options);
  rig->SetStartTime(middle);
  rig->SetSpeed(speed);
  rig.Start();

  const orvplayer::ScopedAudioBuffer source(kBlock * channels, 1);
  const orvplayer::ScopedAudioBuffer copy(kBlock * channels, 1);
  // Not a constant, or the compiler would put a slower copy of its own in the place of memcpy.
  const volatile std::size_t bytes = kBlock * channels * sizeof(float);
  float lowest = std::numeric_limits<float>::infinity();
  const auto timing = orvbench::TimeAgainstFloor(
      [&] { lowest = std::min(lowest, rig.mDevice.Pull().mData[kBlock - 1]); },
      [&] { std::memcpy(copy.GetBuffers()[0], source.GetBuffers()[0], bytes); }, kBlocksPerRound,
      [&] { orvtest::RunRefillPass(rig.GetAudioStream()); });
  // A block that was missed is cheap, and ends in silence.
  if (lowest < orvtest::SampleAt(middle / 2)) throw std::runtime_error("a block was missed");
  return timing;
}

}  // namespace

int main() {
  using orvbench::PrintRatio;
  constexpr double kPlainTarget = 10;
  constexpr double kResampledTarget = 100;
  constexpr double kEightChannelTarget = 5;

  const orvbench::Timing stereo = TimeCallback(1, 2);
  bool met = PrintRatio("callback, 512 stereo, speed 1", stereo, kPlainTarget);
  met &= PrintRatio("callback, 512 stereo, speed -1", TimeCallback(-1, 2), kPlainTarget);
  met &= PrintRatio("callback, 512 stereo, speed 0.5", TimeCallback(0.5F, 2), kResampledTarget);
  met &= PrintRatio("callback, 512 stereo, speed 1.5", TimeCallback(1.5F, 2), kResampledTarget);
  met &= PrintRatio("callback, 512 stereo, speed 2", TimeCallback(2, 2), kResampledTarget);
  met &=
      PrintRatio("callback, eight channels against two",
                 {TimeCallback(1, 8).mFigureSeconds, stereo.mFigureSeconds}, kEightChannelTarget);
  return met ? 0 : 1;
}
