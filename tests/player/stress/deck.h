// One player of the stress test, with its renderers and its recording, and the checks on all that
// it hands to its host.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <orvplayer/orvplayer.h>

#include "support/memory_audio_file.h"
#include "support/renderers.h"

namespace orvtest {

// Builds a player around test renderers, then calls back into it from its own callbacks while
// checking what they deliver. The constructor creates the player, gives its stream the input
// source and connects the slots before it sets the display callback. Signals must arrive on the
// thread that built the Deck and frames on another, so shown frames are handed over under
// mShownMutex. An input thread offers numbered samples, and CheckRecording compares the accepted
// ones with the file afterwards. Setting mDoomed makes the next callback drop the Deck's reference
// to the player.
inline constexpr long kRate = 48000;

// The callbacks capture this, so the Deck must outlive them; its mutex keeps it from being copied
// or moved.
struct Deck {
  using PlayerPtr = boost::intrusive_ptr<orvplayer::Player>;
  using StreamPtr = boost::intrusive_ptr<orvplayer::AudioPlaybackStream>;

  // `onSignal` runs in every slot of the player.
  Deck(long channels, long long samples, bool video, std::function<void()> onSignal)
      : mDuration(samples),
        mAudio(boost::make_shared<PositionRenderer>(kRate, channels)),
        mPlayer(orvplayer::PlayerFactory::Create(mAudio, mAudio->GetOptions(), mPrefetchVideo,
                                                 video ? mDisplayVideo : nullptr, {25, 1},
                                                 {samples, kRate})),
        mOnSignal(std::move(onSignal)) {
    const PlayerPtr player = mPlayer.Get();
    GetStream(*player)->SetAudioInputSource(mInput);
    WatchSignals(*player);
    player->SetDisplayBitmapCallback(MakeDisplayCallback());
  }

  // The cast is unchecked: the master stream must be an AudioPlaybackStream.
  static StreamPtr GetStream(orvplayer::Player& player) {
    return boost::static_pointer_cast<orvplayer::AudioPlaybackStream>(
        player.GetMasterPlaybackStream());
  }

  orvplayer::Player::DisplayCallback MakeDisplayCallback() {
    return [this](const auto& frame) {
      EXPECT_NE(std::this_thread::get_id(), mMainThread);
      // A frame without data is not recorded as shown, but is still completed below.
      if (frame->mData) {
        EXPECT_EQ(FrameOf(frame->mPixels), frame->mFrame);
        const std::lock_guard lock(mShownMutex);
        mShown.push_back(frame->mFrame);
      }
      // The local reference keeps the player alive through these calls even if another thread
      // empties mPlayer meanwhile. If mPlayer is already empty, the frame is not completed.
      if (const PlayerPtr player = mPlayer.Get()) {
        player->GetCurrentFrame();
        player->GetPlayListData();
        if (frame->mFrame % 8 == 0) player->UpdateCurrentFrameAsync(false);
        player->DisplayFrameCompleted(frame);
      }
      ReleaseIfDoomed();
    };
  }

  // For the input thread. Each sample offered is a new number.
  void OfferInput(orvplayer::AudioPlaybackStream& stream) {
    std::vector<float> block(100);
    // The count rises for refused blocks too, so a refusal leaves a gap: if the second of three is
    // refused, mAccepted holds 1 to 100 and 201 to 300. A float holds whole numbers exactly up to
    // 16777216, so samples stay distinct that far.
    for (float& sample : block) sample = static_cast<float>(++mNumOffered);
    float* channels = block.data();
    if (stream.GetAudioInputSource() == mInput && stream.PutAudioData(0, 100, &channels)) {
      mAccepted.insert(mAccepted.end(), block.begin(), block.end());
    }
  }

  // Once the input thread has ended.
  void CheckRecording() const {
    mInput->Stop(true);
    std::vector<float> recorded;
    // Takes are joined in order, so where the recording was split does not matter, while a lost,
    // repeated or reordered sample does.
    for (const MemoryAudioFile::Take& take : mFile->GetTakes()) {
      if (!take.empty()) recorded.insert(recorded.end(), take[0].begin(), take[0].end());
    }
    EXPECT_TRUE(recorded == mAccepted) << recorded.size() << " of " << mAccepted.size();
  }

  // The frames that reached the host with their pictures since the last call. Any thread.
  std::vector<long long> TakeShownFrames() {
    const std::lock_guard lock(mShownMutex);
    return std::exchange(mShown, {});
  }

  void ReleaseIfDoomed() {
    if (mDoomed) mPlayer.Set(nullptr);
  }

  void WatchSignals(orvplayer::Player& player) {
    const auto slot = [this](const auto&...) {
      // On failure this returns from the slot, so neither the release nor mOnSignal runs.
      ASSERT_EQ(std::this_thread::get_id(), mMainThread);
      // The release comes first, so mOnSignal may find mPlayer empty.
      ReleaseIfDoomed();
      mOnSignal();
    };
    const auto watch = [&](auto&... signals) { (signals.connect(slot), ...); };
    watch(player.GetStartedSignal(), player.GetStoppedSignal(), player.GetPreRollStartedSignal(),
          player.GetScrubbingStartedSignal(), player.GetScrubbingStoppedSignal(),
          player.GetInputMonitoringChangedSignal(), player.GetLoopingChangedSignal(),
          player.GetActivatedSignal(), player.GetDeactivatedSignal(),
          player.GetStreamingStateChangedSignal(), player.GetStartTimeChangedSignal(),
          player.GetPlayRangeChangedSignal(), player.GetPlayRegionsClearedSignal(),
          mInput->GetAudioInputSourceReadySignal());
    const StreamPtr stream = GetStream(player);
    watch(stream->GetStreamReadySignal(), stream->GetStartedSignal(), stream->GetStoppedSignal(),
          stream->GetStreamLoopedBackSignal(), stream->GetStreamEndTimeChangedSignal(),
          stream->GetAbortPlaybackSignal());
  }

  const std::thread::id mMainThread = std::this_thread::get_id();
  const long long mDuration;
  const boost::shared_ptr<PositionRenderer> mAudio;
  // Members initialise in declaration order, so both video renderers must stay above mPlayer,
  // whose initialiser uses them.
  const boost::shared_ptr<FrameNumberRenderer> mPrefetchVideo =
      boost::make_shared<FrameNumberRenderer>(boost::rational<long long>(1, 25));
  const boost::shared_ptr<FrameNumberRenderer> mDisplayVideo =
      boost::make_shared<FrameNumberRenderer>(boost::rational<long long>(1, 25));
  const boost::intrusive_ptr<MemoryAudioFile> mFile = new MemoryAudioFile();
  const boost::intrusive_ptr<orvplayer::AudioInputSource> mInput =
      new orvplayer::AudioInputSource(orvmediatypes::CreateMonoChannelLayout(), kRate, mFile);
  orvplayer::Guarded<PlayerPtr> mPlayer;
  // The player's own, which an operation may take from it.
  const boost::intrusive_ptr<orvplayer::VideoPlaybackStream> mVideo =
      mPlayer.Get()->GetVideoPlaybackStream();
  const std::function<void()> mOnSignal;

  std::atomic<bool> mDoomed{false};  // The next callback, on whichever thread, releases the player.

  std::mutex mShownMutex;
  std::vector<long long> mShown;  // Under mShownMutex.

  // The input thread's.
  long mNumOffered = 0;
  std::vector<float> mAccepted;
};

}  // namespace orvtest
