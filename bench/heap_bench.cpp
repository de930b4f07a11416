// The heap of a playing stereo player with video. The buffers that all players share count too; the
// host's frames are a few bytes each.
#include <malloc.h>

#include <stdexcept>

#include <boost/make_shared.hpp>

#include <orvplayer/orvplayer.h>

#include "bench/ratio.h"
#include "support/renderers.h"
#include "support/scripted_device.h"
#include "support/wait.h"

namespace {

constexpr long kSampleRate = 48000;
constexpr long long kFrameRate = 25;
constexpr long long kShortSeconds = 10;
constexpr long long kLongSeconds = 60 * 3600;

double GetHeapMiB() {
  const struct mallinfo2 heap = mallinfo2();
  return static_cast<double>(heap.uordblks + heap.hblkhd) / (1 << 20);
}

// Builds, plays and releases a player. Returns the size of the heap while it played.
double PlayOnce(orvtest::ScriptedDevice& device, long long seconds) {
  constexpr int kBlocks = 16;
  const auto audio = boost::make_shared<orvtest::PositionRenderer>(kSampleRate, 2);
  const auto video =
      boost::make_shared<orvtest::FrameNumberRenderer>(boost::rational<long long>(1, kFrameRate));
  const auto player = orvplayer::PlayerFactory::Create(audio, audio->GetOptions(), video, video,
                                                       {kFrameRate, 1}, seconds);
  player->SetDisplayBitmapCallback([](const auto&) {});
  player->Activate();
  player->EnableDisplayCallbacks(true);
  player->Start();
  if (!orvtest::ServeUntil([&] { return player->IsPlaying(); })) {
    throw std::runtime_error("the player does not start");
  }
  for (int block = 0; block < kBlocks; ++block) device.Pull();
  const double heap = GetHeapMiB();
  player->Deactivate();
  orvplayer::MainThread::Flush();
  return heap;
}

double GetHeapAfter(orvtest::ScriptedDevice& device, int players) {
  for (int count = 0; count < players; ++count) PlayOnce(device, kShortSeconds);
  return GetHeapMiB();
}

}  // namespace

int main() {
  using orvbench::PrintExcess;
  constexpr double kTargetMiB = 4;
  // Freed blocks in the allocator's per-thread caches count as in use.
  constexpr double kNoiseMiB = 0.1;

  orvtest::ScriptedDevice device;
  orvplayer::Initialize(true, true);
  const double idle = GetHeapMiB();
  const double withShort = PlayOnce(device, kShortSeconds);
  const double withLong = PlayOnce(device, kLongSeconds);
  const double afterFew = GetHeapAfter(device, 10);
  const double afterMany = GetHeapAfter(device, 1000);
  orvplayer::Terminate();

  bool met = PrintExcess("heap, a player against none", withShort, idle, kTargetMiB, "MiB");
  met &= PrintExcess("heap, 60 h of media against 10 s", withLong, withShort, kNoiseMiB, "MiB");
  met &= PrintExcess("heap, after 1,000 more players", afterMany, afterFew, kNoiseMiB, "MiB");
  return met ? 0 : 1;
}
