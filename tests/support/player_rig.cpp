/*
 * Drives a player against the scripted device from the test's thread and records the samples,
 * signals and frames that come out. The constructor builds the renderers and the player and
 * connects the logs; Play then pulls blocks, passes each to Hear, refills the audio and settles at
 * intervals. Settling meets the player's loop through a queued command and the loop's dispatch
 * mutex, so the test looks at a finished cycle. Signals need no lock, as they must come on the
 * main thread; frames have their own mutex.
 */
#include "support/player_rig.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "support/stream_access.h"

namespace orvtest {
namespace {

using orvplayer::Player;

// The loop discards a clock report of half a second as a stall.
constexpr long kBlocksPerSettle = 8;

// Naming the member through a derived class gets past its access. The resulting pointer has the
// base's type, so it applies to a Playable that is no PlayableAccess.
class PlayableAccess : orvplayer::Playable {
 public:
  // The player's loop holds this for each cycle.
  static auto& DispatchMutexOf(Playable& playable) {
    return (playable.*&PlayableAccess::mCommandQueue).GetDispatchMutex();
  }
};

// On this thread the source's signals would be raised inside the pass, as they never are in a host.
void Refill(orvplayer::AudioPlaybackStream& stream) {
  if (!stream.IsStreamReady()) return;
  FirstQueue(stream).GetPrefetchSource()->PostponeSignalsDuring([&] { RunRefillPass(stream); });
}

// Returns the position as that cycle left it.
long long AwaitCycleOfLoop(Player& player) {
  const auto loopRuns = [&] {
    return player.IsPlaying() && !player.IsPaused() && !player.IsStopPending();
  };
  if (!loopRuns()) return player.GetPosition();
  // Shared with the command, which can outlive this call when the wait ends because the loop has
  // stopped.
  const auto began = std::make_shared<std::atomic<bool>>(false);
  player.QueueCommand([began] { *began = true; });
  EXPECT_TRUE(WaitUntil([&] { return *began || !loopRuns(); }));
  // The command runs in the middle of a cycle. Taking the mutex waits for the rest of that cycle
  // and holds off further ones while the position is read.
  const std::lock_guard endOfCycle(PlayableAccess::DispatchMutexOf(player));
  return player.GetPosition();
}

}  // namespace

void Heard::Append(const ScriptedDevice::Block& block) {
  mChannels.resize(std::max(mChannels.size(), static_cast<std::size_t>(block.mChannels)));
  for (long channel = 0; channel < block.mChannels; ++channel) {
    auto& samples = mChannels[static_cast<std::size_t>(channel)];
    samples.insert(samples.end(), block[channel].begin(), block[channel].end());
  }
}

void Heard::Append(const Heard& later) {
  // Taken before the samples are joined: with 1024 samples here, a break at 0 in the later part
  // becomes one at 1024.
  const std::size_t offset = mChannels.empty() ? 0 : mChannels[0].size();
  for (const std::size_t at : later.mBreaks) mBreaks.push_back(offset + at);
  mChannels.resize(std::max(mChannels.size(), later.mChannels.size()));
  for (std::size_t channel = 0; channel < later.mChannels.size(); ++channel) {
    mChannels[channel].insert(mChannels[channel].end(), later.mChannels[channel].begin(),
                              later.mChannels[channel].end());
  }
}

std::vector<Stretch> Heard::GetStretches() const {
  return mChannels.empty() ? std::vector<Stretch>() : FindStretches(mChannels[0]);
}

// Members are built in the order of their declaration, so the scripted device is in place before
// the library starts. The frame duration is turned over into a rate: 1/25 becomes {25, 1}.
PlayerRig::PlayerRig(const RigOptions& options)
    : mDevice(options.mDevice),
      mAudio(boost::make_shared<PositionRenderer>(options.mSampleRate, options.mChannels)),
      mPrefetchVideo(boost::make_shared<FrameNumberRenderer>(options.mFrameDuration)),
      mDisplayVideo(boost::make_shared<FrameNumberRenderer>(options.mFrameDuration)) {
  orvplayer::Initialize(true, true);
  mPlayer = orvplayer::PlayerFactory::Create(
      mAudio, mAudio->GetOptions(), mPrefetchVideo, options.mVideo ? mDisplayVideo : nullptr,
      {options.mFrameDuration.denominator(), options.mFrameDuration.numerator()}, options.mSeconds);
  mPlayer->Activate();
  LogSignals();
  LogFrames();
}

// The player is let go here, not with the members: the logs and their mutex are declared after it
// and would be destroyed first, while its callbacks write to them.
PlayerRig::~PlayerRig() {
  orvplayer::Terminate();
  mPlayer.reset();
}

orvplayer::AudioPlaybackStream& PlayerRig::GetAudioStream() const {
  return dynamic_cast<orvplayer::AudioPlaybackStream&>(*mPlayer->GetMasterPlaybackStream());
}

void PlayerRig::Start() {
  mPlayer->Start();
  Settle();
  EXPECT_TRUE(mPlayer->IsPlaying());
}

void PlayerRig::Settle() { GetSettledPosition(); }

long long PlayerRig::GetSettledPosition() {
  EXPECT_TRUE(ServeUntil([this] { return !mPlayer->IsStartPending(); }));
  const long long position = AwaitCycleOfLoop(*mPlayer);
  orvplayer::MainThread::Flush();
  return position;
}

// Settles at the start, after blocks 0, 8, 16 and so on, and at the end, so that the loop takes in
// the clock before too much time piles up.
Heard PlayerRig::Play(long blocks) {
  Heard heard;
  Settle();
  for (long index = 0; index < blocks; ++index) {
    const ScriptedDevice::Block block = mDevice.Pull();
    if (!block) break;
    Hear(heard, block);
    Refill(GetAudioStream());
    if (index % kBlocksPerSettle == 0) Settle();
  }
  Settle();
  return heard;
}

Heard PlayerRig::WhileDeviceRuns(const std::function<void()>& call) {
  Heard heard;
  std::jthread device([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      Hear(heard, mDevice.Pull());
    }
  });
  call();
  // Assigning an empty thread asks the old one to stop and joins it, so nothing writes to `heard`
  // any more when it is returned.
  device = {};
  return heard;
}

void PlayerRig::Hear(Heard& heard, const ScriptedDevice::Block& block) {
  if (!block) return;
  const ScriptedDevice::Counters counters = mDevice.GetCounters();
  // Read after the pull, so a flush inside this block's callback counts as a break before the
  // block. Several stops and flushes between two blocks make one break, at the length heard so
  // far: 1024 after two blocks of 512.
  const int breaks = counters.mStops + counters.mFlushes;
  if (mBreaksHeard.exchange(breaks) != breaks) {
    heard.mBreaks.push_back(heard.mChannels.empty() ? 0 : heard.mChannels[0].size());
  }
  heard.Append(block);
}

void PlayerRig::LogSignals() {
  const auto log = [this](auto& signal, const char* name) {
    signal.connect([this, name](const auto&...) { Log(name); });
  };
  Player& player = *mPlayer;
  log(player.GetStartedSignal(), "Started");
  log(player.GetStoppedSignal(), "Stopped");
  log(player.GetPreRollStartedSignal(), "PreRollStarted");
  log(player.GetScrubbingStartedSignal(), "ScrubbingStarted");
  log(player.GetScrubbingStoppedSignal(), "ScrubbingStopped");
  log(player.GetInputMonitoringChangedSignal(), "InputMonitoringChanged");
  log(player.GetLoopingChangedSignal(), "LoopingChanged");
  log(player.GetActivatedSignal(), "Activated");
  log(player.GetDeactivatedSignal(), "Deactivated");
  log(player.GetPlayRegionsClearedSignal(), "PlayRegionsCleared");
  player.GetStreamingStateChangedSignal().connect(
      [this](bool on) { Log(on ? "Streaming(true)" : "Streaming(false)"); });
  player.GetStartTimeChangedSignal().connect(
      [this](const auto&, long long time) { Log("StartTime(" + std::to_string(time) + ")"); });
  player.GetPlayRangeChangedSignal().connect([this](const auto&, long long start, long long end) {
    Log("PlayRange(" + std::to_string(start) + "," + std::to_string(end) + ")");
  });
}

void PlayerRig::Log(std::string name) {
  // A failed assertion returns from here, so a signal on another thread is reported but not
  // logged.
  ASSERT_EQ(std::this_thread::get_id(), mMainThread) << name;
  mSignals.push_back(std::move(name));
}

PlayerRig::Names PlayerRig::TakeSignals() { return std::exchange(mSignals, {}); }

void PlayerRig::LogFrames() {
  // The player holds this callback, so a counted pointer in it would keep the player alive for
  // good.
  mPlayer->SetDisplayBitmapCallback([this, player = mPlayer.get()](const auto& frame) {
    EXPECT_EQ(frame->mPixels ? FrameOf(frame->mPixels) : 0, frame->mFrame);
    // The display runs one task at a time: the hand-off that posted this call has set the latency.
    long long lead = 0;
    if (const auto video = player->GetVideoPlaybackStream(); video && video->GetSampleSize() > 0) {
      const long long size = video->GetSampleSize();
      // Rounds up: with 1920 samples to a frame, a latency of 0 gives 0, 1 gives 1 and 1921 gives
      // 2.
      lead = (video->GetOutputLatency() + size - 1) / size;
    }
    {
      const std::lock_guard lock(mFramesMutex);
      mFrames.push_back({frame->mFrame, lead});
    }
    player->DisplayFrameCompleted(frame);
  });
}

std::vector<long long> PlayerRig::TakeFrames() {
  std::vector<long long> frames;
  // Empties the same list as TakeShownFrames, so a frame comes out of one or the other, not both.
  for (const ShownFrame& shown : TakeShownFrames()) frames.push_back(shown.mFrame);
  return frames;
}

std::vector<ShownFrame> PlayerRig::TakeShownFrames() {
  const std::lock_guard lock(mFramesMutex);
  return std::exchange(mFrames, {});
}

}  // namespace orvtest
