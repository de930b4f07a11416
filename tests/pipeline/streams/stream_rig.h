// Streams over scripted renderers, for a test that is the device, the display and the worker loop.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvcore/realtime.h>
#include <orvplayer/pipeline/sources/conduit_audio_prefetch_source.h>
#include <orvplayer/pipeline/sources/conduit_video_prefetch_source.h>
#include <orvplayer/pipeline/streams/audio_playback_stream.h>
#include <orvplayer/pipeline/streams/video_playback_stream.h>
#include <orvplayer/pipeline/sync/elapsed_time.h>

#include "support/renderers.h"
#include "support/stream_access.h"

namespace orvtest {

inline constexpr long kRate = 44100;
inline constexpr long long kFrame = orvplayer::kSamplesPerAudioFrame;

struct Range {
  long long mLoopBack;
  long long mEnd;
  bool mLooping = true;
};

struct Region {
  long long mStart;
  long long mEnd;
  std::int32_t mPasses = 1;
};

// Each region names the next as its continuation, and the last the first when the list loops.
inline orvplayer::PlayListData MakePlayList(const std::vector<Region>& regions, bool looping) {
  orvplayer::PlayListData list;
  for (std::size_t index = 0; index < regions.size(); ++index) {
    const Region& region = regions[index];
    const bool goesOn = looping || index + 1 < regions.size();
    const Region next = goesOn ? regions[(index + 1) % regions.size()] : Region{-1, -1};
    list.mRegions.push_back({static_cast<long long>(index), region.mStart, region.mEnd,
                             region.mPasses, 0, next.mStart, next.mEnd});
  }
  return list;
}

inline void SetRange(orvplayer::Playable& stream, const Range& range) {
  stream.SetLoopBackTime(range.mLoopBack);
  stream.SetEndTime(range.mEnd);
  stream.SetLooping(range.mLooping);
}

// Gives the same numbers with every standard library.
class Dice {
 public:
  explicit Dice(int seed) : mEngine(static_cast<std::uint64_t>(seed)) {}
  long long Between(long long low, long long high) {
    return low + static_cast<long long>(mEngine() % static_cast<std::uint64_t>(high - low + 1));
  }
  template <class T>
  T OneOf(std::initializer_list<T> choices) {
    return choices.begin()[Between(0, std::ssize(choices) - 1)];
  }

 private:
  std::mt19937_64 mEngine;
};

// --gtest_random_seed chooses the first seed, to replay a failure or to search further.
template <class Schedule>
void ForSeeds(int count, const Schedule& schedule) {
  const int first = GTEST_FLAG_GET(random_seed);
  for (int seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Dice dice(seed);
    schedule(dice);
  }
}

inline long long RenderOnDevice(orvplayer::AudioPlaybackStream& stream, long long count,
                                float*** out) ORV_NONBLOCKING {
  return stream.Render(count, out);
}

struct AudioRig {
  static constexpr long long kDuration = 60 * kFrame;

  // With a `lateness` the worker comes round once in that many blocks, and the renderer answers
  // its requests a round later.
  explicit AudioRig(int lateness = 0, long channels = 1)
      : mLateness(lateness),
        mRenderer(boost::make_shared<PositionRenderer>(kRate, channels)),
        mStream(new orvplayer::AudioPlaybackStream(
            kRate, 4096,
            {new orvplayer::ConduitAudioPrefetchSource(mRenderer, mRenderer->GetOptions(),
                                                       {kDuration, kRate})},
            kDuration, channels, true)) {
    mStream->SetEndTime(kDuration);
  }

  void Arm(long long position) {
    mStream->SetPosition(position);
    mStream->StartPending();
    mStream->PreRollMedia();
  }

  void Start(long long position, float speed = 1) {
    mStream->SetSpeed(speed);
    Arm(position);
    RunPreRoll(*mStream);
    mStream->Start();
    if (mLateness > 0) mRenderer->SetBehaviour({.mAnswer = RenderBehaviour::kHeld});
  }

  // The first channel of one block; empty when the stream has none.
  std::vector<float> Render(long long count) {
    float** channels = nullptr;
    const long long rendered = RenderOnDevice(*mStream, count, &channels);
    return channels ? std::vector(channels[0], channels[0] + rendered) : std::vector<float>();
  }

  // The same, and then the worker has its turn.
  std::vector<float> Pull(long long count) {
    std::vector<float> block = Render(count);
    if (++mBlocks % std::max(mLateness, 1) == 0) {
      mRenderer->AnswerAll();
      RunRefillPass(*mStream);
    }
    return block;
  }

  const int mLateness;
  const boost::shared_ptr<PositionRenderer> mRenderer;
  const boost::intrusive_ptr<orvplayer::AudioPlaybackStream> mStream;
  int mBlocks = 0;
};

// At 25 frames a second, so that a time unit is a frame, unless `frameLength` gives the seconds of
// a frame. The stream's time scale is its denominator, and a frame lasts its numerator.
struct VideoRig {
  static constexpr long long kFrameRate = 25;

  explicit VideoRig(long long duration = 10 * kFrameRate,
                    const ScriptedRenderer::Seconds& frameLength = {1, kFrameRate})
      : mFrameLength(frameLength),
        mRenderer(boost::make_shared<FrameNumberRenderer>(frameLength)),
        mSource(new orvplayer::ConduitVideoPrefetchSource(mRenderer, frameLength,
                                                          {duration, frameLength.denominator()})),
        mStream(new orvplayer::ConduitVideoPlaybackStream(
            frameLength.denominator(), frameLength.numerator(), {mSource}, duration, mRenderer)) {
    mStream->SetEndTime(duration);
  }

  // A position in time units: at 25 frames a second, a frame.
  void Arm(long long position) {
    mStream->SetPosition(position);
    mStream->StartPending();
    mStream->PreRollMedia();
  }

  void Start(long long position, float speed = 1) {
    mStream->SetSpeed(speed);
    Arm(position);
    RunPreRoll(*mStream);
    mStream->Start();
  }

  // The frames that the renderer has been asked for, in order.
  std::vector<long long> GetAskedFor() const {
    std::vector<long long> frames;
    for (const auto& time : mRenderer->GetRequestedTimes()) {
      frames.push_back(boost::rational_cast<long long>(time / mFrameLength));
    }
    return frames;
  }

  // Moves the clock to the start of `frame`, and returns the number in the picture handed out for
  // it, or -1.
  long long Show(long long frame) {
    auto clock = mStream->GetClock();
    clock.SetPosition(frame * mFrameLength.numerator());
    mStream->SetClock(clock);
    const auto picture = mStream->GetPicture(frame);
    return picture ? FrameOf(picture->GetPixels()) : -1;
  }

  // Lets one frame's time pass for the worker, which wakes early for a queue that is behind.
  void Work() {
    mSleep -=
        std::chrono::milliseconds(1000 * mFrameLength.numerator() / mFrameLength.denominator());
    if (IsBehind()) mSleep = {};
    if (mSleep.count() <= 0) mSleep += Refill();
  }
  // One pass of the worker. Time here is the frames shown, and the pacing reads the real time since
  // its last refill: a stall of this thread would look like play that ran on without pictures.
  std::chrono::milliseconds Refill() {
    FirstQueue(*mStream).SetLastRefillTick(orvplayer::CurrentTick());
    return RunRefillPass(*mStream);
  }

  bool IsBehind() const { return FirstQueue(*mStream).GetPrefetchBehind() != 0; }

  const ScriptedRenderer::Seconds mFrameLength;
  const boost::shared_ptr<FrameNumberRenderer> mRenderer;
  orvplayer::ConduitVideoPrefetchSource* const mSource;
  const boost::intrusive_ptr<orvplayer::ConduitVideoPlaybackStream> mStream;
  std::chrono::milliseconds mSleep{0};
};

}  // namespace orvtest
