// An editor's user at work: bursts of transport calls, drags of sixty changes a second, loops whose
// handles move while play goes round, pauses at the very end, slow reverse play to the start, and
// takes punched in over loops and play lists, all with sane values. A model of a few lines says
// what follows from what the user asked for; once the player has settled, its state, range,
// position, sound and picture must agree with it, and a take must hold every sample of the input
// handed over while it ran.
//
// The test's name carries its seed. ORV_INTENT_SEEDS="first count" runs other seeds, and
// ORV_STRESS_LOG prints each gesture. A seed fixes the gestures, not the timing of the threads.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "player/stress/seeds.h"
#include "player/transport/editing.h"
#include "support/memory_audio_file.h"
#include "support/stream_access.h"

namespace orvtest {
namespace {

using std::chrono::milliseconds;

constexpr int kGesturesPerSchedule = 14;
constexpr unsigned kSeedsInEveryRun = 8;
constexpr long kBlocksPerDragStep = 2;  // About sixty changes a second.
constexpr long kBlocksJudged = 4;
// Frames come on a thread of the player's own, a few of them late in play.
constexpr long long kFramesLateInPlay = 4;
constexpr long long kDuration = 60 * kSecond;
constexpr long long kStartTime = 30 * kSecond;
// An editor's cut: two regions that meet, each played once.
constexpr Region kFirstRegion{20 * kSecond, 40 * kSecond};
constexpr Region kLastRegion{40 * kSecond, 58 * kSecond};
// Gestures that do not aim at an end keep play this far from it: further than a gesture and its
// judge travel at twice the speed.
constexpr long long kClearOfTheEnds = 4 * kSecond;
// Where a loop keeps the play head for a seek, clear of its seams.
constexpr long long kClearOfTheSeams = kSecond / 4;
// How many blocks more than the output latency before the seam a gesture aimed at it begins.
constexpr long kBlocksBeforeTheSeam = 8;

bool InPlayList(long long position) {
  return kFirstRegion.mStart <= position && position <= kLastRegion.mEnd;
}

// What follows from what the user asked for.
struct Intent {
  enum class State { kStopped, kPlaying, kPaused };

  State mState = State::kStopped;
  long long mPosition = 0;  // While playing, where play has come to by the device's blocks.
  float mSpeed = 1;
  long long mStartTime = kStartTime;
  // A loop while looping; else forward play ends at mEnd, and reverse play at mLoopBack.
  long long mLoopBack = 0;
  long long mEnd = kDuration;
  bool mLooping = false;
  bool mStopAtEnd = false;
  bool mRecording = false;
  bool mMonitoring = false;  // Keeps playback audible during a take.
  bool mPlayList = false;
  bool mPlayListAfterTake = false;  // Given during a take, which plays on as before it.
  bool mStoppedAtAnEdge = false;  // Play stopped by itself, at an end or at the start of the media.
  long mLatency = 0;              // The device's, in its samples.
  long long mHeld = 0;            // The device's samples for which the clock still stands.
  double mCarry = 0;              // What the position has moved by beyond whole samples.
  // A range given while the audio, which runs ahead of the clock, had gone round the loop and the
  // clock had still to: the clock goes round where the audio did, and the range holds from there.
  std::optional<std::pair<long long, long long>> mRangeAfterTheSeam;
  // Since the host's start: the fastest pace, and whether the pace has changed or been fractional.
  // The clock starts a device block late, and keeps that lead in media time through later changes
  // of pace; the streams take a new pace up with their next block, so each change can move the
  // clock against the sound by a fraction of a block more.
  float mFastestPace = 1;
  bool mPaceMoved = false;

  bool IsForward() const { return mSpeed > 0; }
  // A take suspends looping, and a punch-in runs on past the end of the range and of a play list.
  bool IsLooping() const { return mLooping && !mRecording; }
  bool TakeRunsOn() const { return mRecording && !mStopAtEnd; }
  long long GetEndTime() const {
    if (TakeRunsOn()) return kDuration;
    return mPlayList ? kLastRegion.mEnd : mEnd;
  }
  // A play list stops after its last region, whatever the stop at the end time says.
  bool StopsAtTheEnd() const { return mStopAtEnd || (mPlayList && !TakeRunsOn()); }
  // Where play in its direction ends, or runs on in silence.
  long long GetEdge() const { return IsForward() ? GetEndTime() : mLoopBack; }
  bool IsPast(long long edge, long long position) const {
    return IsForward() ? position >= edge : position <= edge;
  }
  bool IsHeard() const {
    if (mState != State::kPlaying || (mRecording && !mMonitoring)) return false;
    return IsLooping() || !IsPast(GetEdge(), mPosition);
  }

  void SetSpeed(float speed) {
    mPaceMoved = mPaceMoved || speed != mSpeed || speed != std::round(speed);
    mSpeed = speed;
    mFastestPace = std::max(mFastestPace, std::abs(speed));
  }
  void Start(long long position) {
    mState = State::kPlaying;
    mStoppedAtAnEdge = false;
    mPosition = position;
    Hold();
    mFastestPace = std::abs(mSpeed);
    mPaceMoved = mSpeed != std::round(mSpeed);
  }
  // After a start, a seek, a turn or a resumption the clock stands until the first block has come
  // through the output latency.
  void Hold() { mHeld = mLatency + kBlockSize; }
  void Advance(long blocks) {
    for (long block = 0; block < blocks && mState == State::kPlaying; ++block) {
      const long long held = std::min(mHeld, kBlockSize);
      mHeld -= held;
      const double step =
          mCarry + static_cast<double>(mSpeed) * static_cast<double>(kBlockSize - held);
      mCarry = step - std::round(step);
      MoveTo(mPosition + std::llround(step));
    }
  }
  void MoveTo(long long next) {
    if (IsLooping()) {
      mPosition = GoRound(next);
      return;
    }
    // A take in reverse has no media before the start to run on into.
    const bool atTheStart = mRecording && !IsForward() && next <= 0;
    if (!(StopsAtTheEnd() && IsPast(GetEdge(), next)) && !atTheStart) {
      mPosition = next;
      return;
    }
    mPosition = StopsAtTheEnd() ? GetEdge() : 0;
    Stop();
    mStoppedAtAnEdge = true;
  }
  long long GoRound(long long next) {
    if (!IsPast(IsForward() ? mEnd : mLoopBack, next)) return next;
    const long long direction = IsForward() ? 1 : -1;
    const long long wrapped = next - direction * (mEnd - mLoopBack);
    if (!mRangeAfterTheSeam) return wrapped;
    ApplyRangeAfterTheSeam();
    // Where the new loop leaves out the place that the clock went round to, it goes on as if the
    // old seam had not been there, or goes round the new loop from there.
    const long long rewrapped = next - direction * (mEnd - mLoopBack);
    for (const long long place : {wrapped, next, rewrapped}) {
      if (mLoopBack <= place && place <= mEnd) return place;
    }
    return wrapped;
  }
  // A pause or a punch-in brings every change up to date.
  void ApplyRangeAfterTheSeam() {
    if (mRangeAfterTheSeam) std::tie(mLoopBack, mEnd) = *std::exchange(mRangeAfterTheSeam, {});
  }
  // A seek during play takes the new place into the range.
  void WidenTo(long long position) {
    if (position < mLoopBack) {
      mLoopBack = 0;
    } else if (position > mEnd) {
      mEnd = kDuration;
    }
  }
  // A stop that the host sees. Only one that stops anything resets the speed; a change that waits
  // for a seam goes with it.
  void Stop() {
    if (mState == State::kStopped) return;
    mState = State::kStopped;
    mStoppedAtAnEdge = false;
    mSpeed = 1;
    mRecording = false;
    mRangeAfterTheSeam.reset();
    ClearPlayList();
  }
  // Without a list the range is open to the end of the media.
  void ClearPlayList() {
    mPlayListAfterTake = false;
    if (std::exchange(mPlayList, false)) mEnd = kDuration;
  }
};

std::ostream& operator<<(std::ostream& out, Intent::State state) {
  return out << (state == Intent::State::kPlaying  ? "playing"
                 : state == Intent::State::kPaused ? "paused"
                                                   : "stopped");
}

std::ostream& operator<<(std::ostream& out, const Intent& intent) {
  out << intent.mState
      << (intent.mStoppedAtAnEdge && intent.mState == Intent::State::kStopped ? " by itself" : "")
      << " at " << intent.mPosition << " and speed " << intent.mSpeed
      << (intent.mLooping ? ", looping " : ", in the range ") << intent.mLoopBack << ".."
      << intent.mEnd << (intent.mStopAtEnd ? ", stopping at the end" : "");
  if (intent.mRecording) out << ", recording";
  if (intent.mPlayList) out << ", with the play list";
  if (intent.mPlayListAfterTake) out << ", with a play list for after the take";
  return out;
}

struct Setting {
  long mLatency;
  bool mMME;
  bool mNullDevice;          // No device at all: the clock runs in real time, and nothing is heard.
  milliseconds mAudioDelay;  // For each request of the audio renderer; 0 answers inline.
  bool mPlayList;
  bool mMonitoring;
};

Setting ChooseSetting(std::mt19937_64& random) {
  const auto oneIn = [&](unsigned chances) { return random() % chances == 0; };
  const long latencies[] = {0, kShortLatency, kShortLatency, kRestartLatency};
  const milliseconds delays[] = {milliseconds(0), milliseconds(0), milliseconds(0),
                                 milliseconds(0), milliseconds(3), milliseconds(20)};
  Setting setting{latencies[random() % 4], oneIn(4), oneIn(8),
                  delays[random() % 6],    oneIn(3), oneIn(2)};
  if (setting.mNullDevice) setting.mLatency = 0;
  return setting;
}

class Hand {
 public:
  explicit Hand(unsigned seed)
      : mRandom(seed),
        mSetting(ChooseSetting(mRandom)),
        mRig({.mDevice = {.mClassID = mSetting.mMME ? orvaudiodevice::kDeviceClassMME
                                                    : orvaudiodevice::MakeDeviceClassID("test"),
                          .mOutputLatency = mSetting.mLatency,
                          .mPluggedIn = !mSetting.mNullDevice},
              .mVideo = true}) {
    if (mSetting.mAudioDelay > milliseconds(0)) {
      mRig.mAudio->SetBehaviour(
          {.mAnswer = RenderBehaviour::kOnThread, .mDelay = mSetting.mAudioDelay});
      mRig.mPrefetchVideo->SetBehaviour(
          {.mAnswer = RenderBehaviour::kOnThread, .mDelay = milliseconds(8)});
    }
    mRig->EnableDisplayCallbacks(true);
    mRig->SetStartTime(kStartTime);
    mRig.GetAudioStream().SetAudioInputSource(mInput);
    mIntent.mMonitoring = mSetting.mMonitoring && !mSetting.mNullDevice;
    mIntent.mLatency = mSetting.mLatency;
    mRig->SetInputMonitoring(mIntent.mMonitoring);
  }

  void Run() {
    for (int count = 0; count < kGesturesPerSchedule && !testing::Test::HasFailure(); ++count) {
      Gesture();
      Judge();
    }
    if (mIntent.mRecording && !testing::Test::HasFailure()) {
      StopRecord();
      JudgeTake();
    }
  }

 private:
  using State = Intent::State;

  long long Below(long long limit) {
    return static_cast<long long>(mRandom() % static_cast<unsigned long long>(limit));
  }
  bool OneIn(long long chances) { return Below(chances) == 0; }
  float Speed() {
    const float speeds[] = {1, 1, -1, 0.5F, 1.5F, 2, -2};
    return speeds[Below(std::ssize(speeds))];
  }
  float Pace() const { return std::max(1.0F, std::abs(mIntent.mSpeed)); }

  // Where a gesture may put the play head with `room` to spare ahead of it: inside the loop, or
  // far enough from the ends of the range that no check meets one.
  std::pair<long long, long long> Room() const {
    if (mIntent.IsLooping()) {
      return {mIntent.mLoopBack + kClearOfTheSeams, mIntent.mEnd - kClearOfTheSeams};
    }
    const long long first = std::max(mIntent.mLoopBack, 0LL) + kClearOfTheEnds;
    const long long last = std::min(mIntent.GetEndTime(), kDuration) - kClearOfTheEnds;
    if (first <= last) return {first, last};
    // A range too short for that widens for a seek out of it, past its end or before its start.
    const long long end = std::min(mIntent.GetEndTime(), kDuration);
    if (end + 2 * kClearOfTheEnds <= kDuration) {
      return {end + kClearOfTheEnds, kDuration - kClearOfTheEnds};
    }
    return {kClearOfTheEnds, mIntent.mLoopBack - kClearOfTheEnds};
  }
  long long Place(long long room = 0) {
    const auto [first, last] = Room();
    return first + Below(std::max(last - room - first, 1LL));
  }
  bool IsClearOfTheEnds() const {
    const auto [first, last] = Room();
    const long long slack = mIntent.IsLooping() ? kClearOfTheSeams : kSecond;
    return first - slack <= mIntent.mPosition && mIntent.mPosition <= last + slack;
  }

  void Log(const std::string& gesture) const {
    if (std::getenv("ORV_STRESS_LOG")) std::fprintf(stderr, "%s\n", gesture.c_str());
  }

  // Plays `blocks` of the device, and hands a take a block of input with each.
  Heard Play(long blocks) {
    if (mSetting.mNullDevice) {
      FollowTheClock();
      return {};
    }
    Heard heard;
    if (!mIntent.mRecording) {
      heard = PlayOn(blocks);
    } else {
      for (long block = 0; block < blocks; ++block) {
        heard.Append(PlayOn(1));
        Sing();
      }
    }
    mIntent.Advance(blocks);
    JudgeJoins(heard);
    return heard;
  }

  // The sound fades over every jump that play makes: no two neighbouring samples come from places
  // further apart than its pace, but at a seam of a loop or of the play list, and where play ends.
  // Where the device stopped or dropped what it held, the sound broke off, and that is not judged
  // here.
  void JudgeJoins(const Heard& heard) {
    if (heard.mChannels.empty() || heard.mChannels[0].empty()) return;
    const bool brokeOff = std::ranges::find(heard.mBreaks, 0U) != heard.mBreaks.end();
    std::vector<float> samples = brokeOff ? std::vector<float>() : mLastHeard;
    const std::size_t offset = samples.size();
    samples.insert(samples.end(), heard.mChannels[0].begin(), heard.mChannels[0].end());
    // A scrub window fades over the renderer's fade in, which squares it.
    for (const std::size_t cut : FindHardCuts(samples, 2)) {
      const bool acrossABreak =
          std::ranges::find(heard.mBreaks, cut + 1 - offset) != heard.mBreaks.end();
      if (acrossABreak || JoinsAtASeam(samples, cut) || FadesInAcrossASeam(samples, cut) ||
          EndsTowardSilence(samples, cut)) {
        continue;
      }
      ADD_FAILURE() << "a hard cut from " << PositionOf(samples[cut]) << " to "
                    << PositionOf(samples[cut + 1]);
      break;
    }
    const std::ptrdiff_t kept = std::min(kJoinHeld, std::ssize(samples));
    mLastHeard.assign(samples.end() - kept, samples.end());
  }
  // Whether `before` and `after` lie, within `near`, on either side of a seam of a loop or of a
  // play list.
  bool JoinSeams(float before, float after, float near) const {
    const auto at = [&](float sample, long long time) {
      return std::abs(sample - SampleAt(time)) <= near;
    };
    for (const long long end : mSeams) {
      for (const long long loopBack : mSeams) {
        if ((at(before, end - 1) && at(after, loopBack)) ||
            (at(before, loopBack) && at(after, end - 1))) {
          return true;
        }
      }
    }
    return false;
  }
  // Resampled play may take a sample from either side of the seam.
  bool JoinsAtASeam(const std::vector<float>& samples, std::size_t cut) const {
    const float near = 2 * mIntent.mFastestPace + 2;
    const float after = samples[cut + 1];
    const float later = cut + 2 < samples.size() ? samples[cut + 2] : after;
    return JoinSeams(samples[cut], after, near) ||
           (cut > 0 && JoinSeams(samples[cut - 1], after, near)) ||
           JoinSeams(samples[cut], later, near);
  }
  // A seam may fall inside a fade in, which scales its step by the share that the fade has come
  // to. The media under the fade is found again from the held sample where the fade began.
  bool FadesInAcrossASeam(const std::vector<float>& samples, std::size_t cut) const {
    constexpr auto kFade =
        static_cast<std::size_t>(orvplayer::AudioPlaybackStream::kScrubFadeLength);
    const float pace = 2 * mIntent.mFastestPace + 2;
    for (std::size_t into = 2; into < kFade && into <= cut; ++into) {
      const float held = samples[cut - into];
      const auto media = [&](std::size_t index, std::size_t share) {
        return held +
               (samples[index] - held) * static_cast<float>(kFade) / static_cast<float>(share);
      };
      // Rounding grows with the inverse of the share.
      const float rounding = std::numeric_limits<float>::epsilon() *
                             std::max(std::abs(held), std::abs(samples[cut])) *
                             static_cast<float>(kFade) / static_cast<float>(into);
      const float near = pace + rounding;
      const float before = media(cut, into);
      const float after = media(cut + 1, into + 1);
      const float later = cut + 2 < samples.size() ? media(cut + 2, into + 2) : after;
      const float earlier = media(cut - 1, into - 1);
      if (JoinSeams(before, after, near) || JoinSeams(earlier, after, near) ||
          JoinSeams(before, later, near)) {
        return true;
      }
    }
    return false;
  }
  // At the end of the media, of the range or of a play list the sound goes on to silence, and
  // resampled play takes a step toward it with the last sample, from which the shortfall fades out
  // within the block: far faster than play moves.
  bool EndsTowardSilence(const std::vector<float>& samples, std::size_t cut) const {
    const auto at = [&](std::size_t index) { return index < samples.size() ? samples[index] : 0; };
    const float before = samples[cut];
    const float after = samples[cut + 1];
    const float fadeStep = after / static_cast<float>(2 * kBlockSize);
    const bool fades = at(cut + 2) <= after + 1 && at(cut + 3) <= after - fadeStep;
    const float near = 2 * mIntent.mFastestPace + 2;
    const bool towardSilence = 0 <= at(cut + 2) && fades && after < before;
    return towardSilence && std::ranges::any_of(mSeams, [&](long long seam) {
             return std::abs(before - SampleAt(seam - 1)) <= near;
           });
  }

  // A restart that the host does not see stops the device for a moment: while the user wants play,
  // the device's blocks come again once it is back.
  Heard PlayOn(long blocks) {
    Heard heard = mRig.Play(blocks);
    const auto played = [&] {
      return heard.mChannels.empty() ? 0 : std::ssize(heard.mChannels[0]) / kBlockSize;
    };
    for (int attempt = 0; attempt < 3 && mIntent.mState == State::kPlaying && played() < blocks;
         ++attempt) {
      heard.Append(mRig.Play(blocks - played()));
    }
    return heard;
  }

  // Carries a block of new input from the device to the stream, as a host does.
  void Sing() {
    if (!mIntent.mRecording || !mRig->IsRecording()) return;
    std::vector<std::vector<float>> input(2, std::vector<float>(kBlockSize));
    std::iota(input[0].begin(), input[0].end(), mNextSample += 1000);
    std::ranges::transform(input[0], input[1].begin(), [](float sample) { return -sample; });
    EXPECT_TRUE(mRig.mDevice.FeedInput(input));
    std::vector<float> left(kBlockSize);
    std::vector<float> right(kBlockSize);
    float* channels[] = {left.data(), right.data()};
    const long count =
        orvplayer::AudioDeviceRenderer::Instance().GetInputStream()->Read(channels, 2, kBlockSize);
    mRig.GetAudioStream().PutAudioData(0, count, channels);
    for (std::size_t channel : {0U, 1U}) {
      mSung[channel].insert(mSung[channel].end(), channels[channel], channels[channel] + count);
    }
  }

  // The null device's clock runs in real time. The position moves on from where the user last saw
  // it or put it, never back, and no faster than twice real time.
  void FollowTheClock() {
    mRig.Settle();
    const long long position = mRig->GetPosition();
    if (mIntent.mState == State::kPlaying) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - mSeen).count();
      // The position seen last may have been a few cycles of the player's loop old by then.
      const long long reach = std::llround(2.0 * kSecond * seconds) + kBlockSize + kSecond / 100;
      const long long moved = (position - mIntent.mPosition) * (mIntent.IsForward() ? 1 : -1);
      EXPECT_THAT(moved, IsWithin(0LL, reach)) << "from " << mIntent.mPosition;
    }
    See(position);
  }
  void See(long long position) {
    mIntent.mPosition = position;
    mIntent.mHeld = 0;
    mSeen = std::chrono::steady_clock::now();
  }

  // The transport calls, each with what follows from it.

  void Start() {
    if (mIntent.mState == State::kStopped) {
      // A play list makes its first region's start the start time, and stops after its last. The
      // user keeps the list inside the range.
      if (mSetting.mPlayList && mIntent.IsForward() && !mIntent.mLooping &&
          mIntent.mLoopBack <= kFirstRegion.mStart) {
        mRig->SetPlayListData(MakePlayList({kFirstRegion, kLastRegion}));
        mIntent.mPlayList = true;
        mIntent.mStopAtEnd = true;
        mIntent.mStartTime = kFirstRegion.mStart;
      }
      mIntent.Start(mIntent.mStartTime);
      mSeen = std::chrono::steady_clock::now();
    }
    mRig->Start();
    if (mIntent.mState == State::kPaused) ResumeIntent();
  }

  void Pause() {
    if (mSetting.mNullDevice) FollowTheClock();
    const auto before = std::chrono::steady_clock::now();
    JudgeJoins(mRig.WhileDeviceRuns([&] { mRig->Pause(); }));
    if (mIntent.mState != State::kPlaying) return;
    mIntent.mState = State::kPaused;
    mIntent.ApplyRangeAfterTheSeam();
    if (!mSetting.mNullDevice) return;
    // No block was played since the clock last moved, so the pause keeps the clock's position.
    mSeen = before;
    mIntent.mState = State::kPlaying;
    FollowTheClock();
    mIntent.mState = State::kPaused;
  }

  void Unpause() {
    JudgeJoins(mRig.WhileDeviceRuns([&] { mRig->Unpause(); }));
    if (mIntent.mState == State::kPaused) ResumeIntent();
  }

  void ResumeIntent() {
    mSeen = std::chrono::steady_clock::now();
    mIntent.Hold();
    // A player with a list restarts for a resumption, and a start by a list stops at its end.
    if (mIntent.mPlayList) mIntent.mStopAtEnd = true;
    if (mIntent.IsLooping()) {
      // As a start from there does, play goes round.
      mIntent.mPosition = std::clamp(mIntent.mPosition, mIntent.mLoopBack, mIntent.mEnd);
      if (mIntent.IsForward() && mIntent.mPosition == mIntent.mEnd) {
        mIntent.mPosition = mIntent.mLoopBack;
      }
    } else if (mIntent.IsForward() && !mIntent.mRecording &&
               mIntent.mPosition >= mIntent.GetEndTime()) {
      // Play that has nothing ahead stops, as a start from there would.
      return EndIntent();
    } else if (!mIntent.mPlayList) {
      // Elsewhere past an end of the range, the range takes the place in, as a restart does.
      mIntent.WidenTo(mIntent.mPosition);
    }
    mIntent.mState = State::kPlaying;
  }

  void Stop() {
    mRig->StopSynchronous(true, true);
    EndIntent();
  }

  void EndIntent() {
    const bool recording = mIntent.mRecording;
    mIntent.Stop();
    mTakeToJudge = mTakeToJudge || recording;
  }

  void Seek(long long position) {
    // A seek drops the play list, unless the player waits paused for a restart and the list holds
    // the new place; and, but on a stopped player, it takes the new place into the range.
    const bool keepsList =
        mIntent.mState == State::kPaused && !mIntent.mRecording && InPlayList(position);
    if (mIntent.mState != State::kStopped && !keepsList) mIntent.ClearPlayList();
    if (mIntent.mState != State::kStopped && !mIntent.IsLooping()) mIntent.WidenTo(position);
    See(position);
    if (mIntent.mState != State::kStopped) mIntent.Hold();
    mRig->SetPosition(position);
    if (mSetting.mNullDevice) FollowTheClock();
  }

  void SetSpeed(float speed) {
    if (speed == mIntent.mSpeed) return;  // The player takes the value it has as no change.
    if (mIntent.mState != State::kStopped) mIntent.ClearPlayList();
    // A turn goes back to the position being heard.
    if (mIntent.mState == State::kPlaying && (speed > 0) != mIntent.IsForward()) mIntent.Hold();
    mIntent.SetSpeed(speed);
    mRig->SetSpeed(speed);
    if (mSetting.mNullDevice) {
      mRig.Settle();
      See(mRig->GetPosition());
    }
  }

  void SetStopAtEnd(bool stop) {
    mIntent.mStopAtEnd = stop;
    mRig->SetStopAtEndTime(stop);
  }

  void SetPlayRange(long long loopBack, long long end) {
    mSeams.insert({loopBack, end});
    const bool playsTheLoop = mIntent.IsLooping() && mIntent.mState == State::kPlaying;
    const long long clock = mRig->GetPosition();
    if (playsTheLoop && mSetting.mLatency == kRestartLatency &&
        (clock < loopBack || clock >= end)) {
      // A loop that the clock has left restarts play at once, at its loop-back time; the audio on
      // its way is dropped, and a change that waited for the seam with it.
      mIntent.mRangeAfterTheSeam.reset();
      mIntent.mLoopBack = loopBack;
      mIntent.mEnd = end;
      mRig->SetPlayRange(loopBack, end);
      See(loopBack);
      mIntent.Hold();
      return;
    }
    const bool afterTheSeam = playsTheLoop && (mIntent.mRangeAfterTheSeam || AudioHasGoneRound());
    if (afterTheSeam) {
      // The user sees the play head before the seam, where the clock has it.
      mIntent.mPosition = mRig->GetPosition();
      mIntent.mRangeAfterTheSeam = {loopBack, end};
    } else {
      mIntent.mLoopBack = loopBack;
      mIntent.mEnd = end;
    }
    mRig->SetPlayRange(loopBack, end);
  }

  void SetLooping(bool looping) {
    // Audio that has gone round a loop that is no more goes back to the clock.
    if (!looping && mIntent.IsLooping() && mIntent.mState == State::kPlaying &&
        AudioHasGoneRound()) {
      mIntent.Hold();
    }
    // A range that waited for the seam has none to wait for any more.
    if (!looping) mIntent.ApplyRangeAfterTheSeam();
    mIntent.mLooping = looping;
    mRig->SetLooping(looping);
  }

  // From a stop it starts play at the start time; during play it punches in, and that runs on past
  // the end.
  void Record() {
    if (mTakeToJudge) JudgeTake();
    Log("Record");
    mTakesKept = CountTakes();
    mSung = MemoryAudioFile::Take(2);
    if (mIntent.mState == State::kStopped) {
      mIntent.Start(mIntent.mStartTime);
    } else {
      mIntent.mStopAtEnd = false;
      mIntent.ApplyRangeAfterTheSeam();
    }
    mIntent.mRecording = true;
    mRig->Record();
  }

  // After a take, the range and looping are those from before it, and a list given during it
  // is taken up as it would have been then: play stays where it is if the list holds it, else
  // goes on at the start of the region after the one it was in, and a pause stays.
  void StopRecord() {
    Log("StopRecord");
    mRig->StopRecord();
    mTakeToJudge = mTakeToJudge || mIntent.mRecording;
    mIntent.mRecording = false;
    if (!std::exchange(mIntent.mPlayListAfterTake, false)) return;
    mIntent.mPlayList = true;
    if (mIntent.mState == State::kStopped) return;
    const long long position = mRig->GetPosition();
    See(InPlayList(position) ? position : kLastRegion.mStart);
    if (mIntent.mState != State::kPlaying) return;
    mIntent.Hold();
    mIntent.mStopAtEnd = true;
  }

  // Whether the audio, which runs ahead of the clock, has gone round the loop where the clock has
  // still to.
  bool AudioHasGoneRound() const {
    const long long clock = mRig->GetPosition();
    const long long audio = mRig.GetAudioStream().GetCurrentRenderPosition();
    const long long half = (mIntent.mEnd - mIntent.mLoopBack) / 2;
    return mIntent.IsForward() ? clock - audio > half : audio - clock > half;
  }

  // The gestures

  void Gesture() {
    if (!IsClearOfTheEnds()) {
      Log("SetPosition, away from the ends");
      return Seek(Place());
    }
    if (mIntent.mRecording) return GestureDuringATake();
    if (mSetting.mNullDevice) {
      switch (Below(5)) {
        case 0:
          return DragSpeed();
        case 1:
          return DragPosition();
        case 2:
          return Scrub();
        default:
          return Burst();
      }
    }
    switch (Below(12)) {
      case 0:
        return DragSpeed();
      case 1:
        return DragPosition();
      case 2:
        return Scrub();
      case 3:
        return SetRange();
      case 4:
        return DragHandle();
      case 5:
        return MoveHandleAtTheSeam();
      case 6:
        return PauseAtTheEnd();
      case 7:
        return ReverseToTheStart();
      case 8:
        return BeginTake();
      default:
        return Burst();
    }
  }

  void GestureDuringATake() {
    switch (Below(7)) {
      case 0:
        return StopRecord();
      case 1:
        return DragSpeed();
      case 2:
        return DragPosition();
      case 3:
        return ReverseToTheStart();
      case 4:
        return GivePlayListDuringATake();
      default:
        return Burst();
    }
  }

  // One to four calls in a row, as quick keys give them.
  void Burst() {
    for (long long calls = 1 + Below(4); calls > 0; --calls) {
      switch (Below(mSetting.mNullDevice ? 7 : 8)) {
        case 0:
          Log("Start");
          Start();
          // A pause while the host's own start pre-rolls does nothing, which the host can see.
          return;
        case 1:
          Log("Pause");
          Pause();
          break;
        case 2:
          Log("Unpause");
          Unpause();
          break;
        case 3:
          Log("StopSynchronous");
          Stop();
          break;
        case 4: {
          const long long position = Place();
          Log("SetPosition " + std::to_string(position));
          Seek(position);
          break;
        }
        case 5: {
          // A take keeps the stop at the end time that it began with.
          if (mIntent.mRecording) break;
          const bool stop = OneIn(2);
          Log(stop ? "SetStopAtEndTime(true)" : "SetStopAtEndTime(false)");
          SetStopAtEnd(stop);
          break;
        }
        case 6: {
          const float speed = Speed();
          Log("SetSpeed " + std::to_string(speed));
          SetSpeed(speed);
          break;
        }
        default:
          if (mIntent.mRecording) {
            StopRecord();
            break;
          }
          if (mIntent.mState == State::kPaused) break;
          // From a stop, the take pre-rolls as a start does.
          if (mIntent.mState == State::kStopped) return Record();
          Record();
          break;
      }
    }
  }

  void DragSpeed() {
    Log("DragSpeed");
    const float from = mIntent.IsForward() ? 1.0F : -1.0F;
    for (int step = 0; step < 30; ++step) {
      SetSpeed(from * (1 + static_cast<float>(Below(100)) / 100));
      Play(kBlocksPerDragStep);
    }
  }

  // The play head dragged as a slider: a seek every few hundredths of a second.
  void DragPosition() {
    Log("DragPosition");
    constexpr long long kStep = 3000;
    const auto [first, last] = Room();
    long long position = Place(15 * kStep);
    for (int step = 0; step < 30; ++step) {
      position = std::clamp(position + (step < 15 ? 1 : -1) * kStep, first, last);
      Seek(position);
      Play(kBlocksPerDragStep);
    }
  }

  // The play head moved while scrubbing: dragged, or put down here and there, over the regions of
  // a play list too.
  void Scrub() {
    const bool jumps = OneIn(2);
    Log(jumps ? "Scrub, by jumps" : "Scrub");
    mRig->StartScrubbing();
    long long position = Place(20 * 2000);
    for (int step = 0; step < (jumps ? 4 : 20); ++step) {
      position = jumps ? Place() : position + 2000;
      // The player waits for a restart meanwhile, and its play list stays while it holds the place.
      if (!InPlayList(position)) mIntent.ClearPlayList();
      mRig->SetPosition(position);
      JudgeJoins(mRig.Play(kBlocksPerDragStep));
    }
    mRig->StopScrubbing();
    See(position);
    if (mIntent.mState == State::kPlaying) mIntent.Hold();
  }

  // Gets play going, as a gesture that needs it does first.
  void EnsurePlaying() {
    if (mIntent.mState == State::kStopped) {
      Log("Start");
      Start();
    } else if (mIntent.mState == State::kPaused) {
      Log("Unpause");
      Unpause();
    }
    Steady();
  }

  // Plays through the output latency, after which the clock moves with the blocks, and has the user
  // take the play head where the clock has it.
  void Steady() {
    Play(2 + mSetting.mLatency / kBlockSize);
    // The player may be a block or so ahead of the intent, and have stopped at an end already.
    const bool stoppedAhead = mIntent.mState == State::kPlaying && !mRig->IsPlaying() &&
                              !mIntent.IsLooping() && mIntent.StopsAtTheEnd() &&
                              Apart(mIntent.mPosition, mIntent.GetEdge()) <= Lag();
    if (stoppedAhead) mIntent.MoveTo(mIntent.GetEdge());
    if (mIntent.mState == State::kPlaying) See(mRig->GetPosition());
  }

  // The user sets a loop, or a range to play, around the play head, and has play start there.
  void SetRange(bool loop) {
    if (mIntent.mPlayList) return Burst();
    const long long position = mIntent.mPosition;
    const long long before = loop ? kSecond / 2 + Below(kSecond) : kSecond * (5 + Below(10));
    const long long after = loop ? kSecond / 2 + Below(2 * kSecond) : kSecond * (5 + Below(10));
    const long long loopBack = std::max(position - before, 0LL);
    const long long end = std::min(position + after, kDuration);
    Log((loop ? "SetPlayRange, looping " : "SetPlayRange ") + std::to_string(loopBack) + ".." +
        std::to_string(end));
    mIntent.mStartTime = loopBack;
    mRig->SetStartTime(loopBack);
    SetPlayRange(loopBack, end);
    if (loop != mIntent.mLooping) SetLooping(loop);
  }
  void SetRange() { SetRange(!OneIn(4)); }

  // A hand on a handle of the loop, sixty moves a second while play goes round. It moves outward,
  // so the loop keeps the play head.
  void DragHandle() {
    if (!mIntent.IsLooping() || mIntent.mState != State::kPlaying) return SetRange(true);
    const bool end = OneIn(2);
    const long long move = 160 + Below(340);
    Log(std::string("DragHandle of the ") + (end ? "end" : "start") + " by " +
        std::to_string(move));
    for (int step = 0; step < 30; ++step) {
      auto [loopBack, endTime] =
          mIntent.mRangeAfterTheSeam.value_or(std::pair(mIntent.mLoopBack, mIntent.mEnd));
      if (end) {
        endTime = std::min(endTime + move, kDuration);
      } else {
        loopBack = std::max(loopBack - move, 0LL);
      }
      SetPlayRange(loopBack, endTime);
      Play(1 + step % 2);
    }
  }

  // The user moves a handle of the loop by a quarter of a second while the audio has gone round
  // and the clock has still to, for one to three passes in a row, playing forward or in reverse.
  void MoveHandleAtTheSeam() {
    if (!mIntent.IsLooping()) SetRange(true);
    EnsurePlaying();
    if (!mIntent.IsLooping()) return;
    if (OneIn(2)) {
      Log("SetSpeed, the other way");
      SetSpeed(-mIntent.mSpeed);
    }
    for (long long passes = 1 + Below(3); passes > 0; --passes) {
      if (!AwaitTheAudioGoingRound()) return;
      const bool end = OneIn(2);
      const long long move = (OneIn(2) ? 1 : -1) * kSecond / 4;
      long long loopBack = mIntent.mLoopBack;
      long long endTime = mIntent.mEnd;
      if (end) {
        endTime = std::clamp(endTime + move, loopBack + kSecond / 2, kDuration);
      } else {
        loopBack = std::clamp(loopBack + move, 0LL, endTime - kSecond / 2);
      }
      Log("SetPlayRange at the seam " + std::to_string(loopBack) + ".." + std::to_string(endTime) +
          ", the clock at " + std::to_string(mRig->GetPosition()) + ", the audio at " +
          std::to_string(mRig.GetAudioStream().GetCurrentRenderPosition()));
      SetPlayRange(loopBack, endTime);
      AwaitTheClockGoingRound();
    }
  }

  // Puts the play head a little before the seam, and plays into it. The seek holds the clock for
  // the output latency.
  bool AwaitTheAudioGoingRound() {
    const long blocks = kBlocksBeforeTheSeam + mSetting.mLatency / kBlockSize;
    const auto before =
        std::llround(std::abs(mIntent.mSpeed) * static_cast<double>(blocks * kBlockSize));
    if (before < (mIntent.mEnd - mIntent.mLoopBack) / 2) {
      Seek(mIntent.IsForward() ? mIntent.mEnd - before : mIntent.mLoopBack + before);
    }
    for (long block = 0; block < 2 * (blocks + 2) && !AudioHasGoneRound(); ++block) Play(1);
    return AudioHasGoneRound();
  }

  void AwaitTheClockGoingRound() {
    const long long from = mRig->GetPosition();
    const long long half = (mIntent.mEnd - mIntent.mLoopBack) / 2;
    const auto goneRound = [&] {
      const long long apart = mRig->GetPosition() - from;
      return mIntent.IsForward() ? apart < -half : apart > half;
    };
    for (int block = 0; block < 64 && !goneRound(); ++block) Play(1);
  }

  // Play comes to within a block, or within a few hundredths of a second, of its end, where the
  // user pauses, and may resume, with the stop at the end time on or off.
  void PauseAtTheEnd() {
    if (mIntent.mPlayList) return Burst();
    SetStopAtEnd(OneIn(2));
    if (!mIntent.IsForward()) SetSpeed(-mIntent.mSpeed);
    EnsurePlaying();
    const float pace = std::abs(mIntent.mSpeed);
    const long long end = mIntent.IsLooping() ? mIntent.mEnd : mIntent.GetEndTime();
    const long long before = OneIn(2) ? 1 + Below(std::llround(kBlockSize * pace))
                                      : kSecond / 200 + Below(kSecond * 85 / 1000);
    Log("PauseAtTheEnd, " + std::to_string(before) + " before " + std::to_string(end) +
        (mIntent.mStopAtEnd ? ", stopping at the end" : ""));
    Seek(std::max(end - std::llround(kSecond / 2 * pace) - before, Room().first));
    Steady();
    const long long blocks = kSecond / kBlockSize;
    for (long long block = 0;
         block < blocks && mIntent.mState == State::kPlaying && end - mRig->GetPosition() > before;
         ++block) {
      Play(1);
    }
    // The last block may have brought the clock to the end itself, where play has ended.
    if (mIntent.StopsAtTheEnd() && !mIntent.IsLooping() && mRig->GetPosition() == end) Steady();
    Pause();
    if (mIntent.mState != State::kPaused) return;
    TakePausedPosition();
    if (OneIn(2)) return;
    Log("Unpause");
    Unpause();
  }

  // Slow reverse play runs to the start of the media, where it stops, as at every end with the
  // stop at the end time on; a take stops there too.
  void ReverseToTheStart() {
    Log("ReverseToTheStart");
    if (!mIntent.mRecording) {
      SetStopAtEnd(true);
      if (mIntent.mLooping) SetLooping(false);
    }
    EnsurePlaying();
    Seek(kSecond / 8 + Below(kSecond / 4));
    SetSpeed(-0.5F);
  }

  // The user punches in, or records from a stop, over whatever plays: a loop, a play list.
  void BeginTake() {
    if (OneIn(3) && !mIntent.mPlayList) SetRange(true);
    if (mIntent.mState == State::kPaused) {
      Log("Unpause");
      Unpause();
      Steady();
    }
    Record();
  }

  // Play goes on as before the list until the take ends, and then takes the list up. A paused
  // player stays paused.
  void GivePlayListDuringATake() {
    if (!mIntent.IsForward() || mIntent.mLooping || mIntent.mPlayListAfterTake) return Burst();
    if (mIntent.mPosition < kFirstRegion.mStart + kSecond ||
        mIntent.mPosition > kLastRegion.mEnd - kClearOfTheEnds) {
      const long long position = kFirstRegion.mStart + kSecond +
                                 Below(kLastRegion.mEnd - kFirstRegion.mStart - 6 * kSecond);
      Log("SetPosition " + std::to_string(position));
      Seek(position);
    }
    if (OneIn(2)) {
      Log("Pause");
      Pause();
    }
    Log("SetPlayListData during the take");
    mRig->SetPlayListData(MakePlayList({kFirstRegion, kLastRegion}));
    mIntent.mPlayListAfterTake = true;
    if (OneIn(2)) StopRecord();
  }

  // Judging

  // The position lags the intent by the latency after each change, and a pause leads it by the
  // latency at a pace that may since have changed.
  long long Lag() const {
    const double pace = Pace();
    const double fastest = std::max(1.0F, mIntent.mFastestPace);
    return std::llround(pace * static_cast<double>(mSetting.mLatency + 4 * kBlockSize + kJumpLoss) +
                        fastest * static_cast<double>(mSetting.mLatency));
  }

  // Round the loop, the shorter way.
  double Apart(double from, double to) const {
    const double apart = to - from;
    if (!mIntent.IsLooping()) return std::abs(apart);
    const auto length = static_cast<double>(mIntent.mEnd - mIntent.mLoopBack);
    const double around = std::abs(std::remainder(apart, length));
    return around;
  }

  // What the judge plays once it has looked could cross an end that lies this near.
  long long Reach() const {
    return Lag() + std::llround(Pace() * static_cast<double>(mSetting.mLatency + 16 * kBlockSize));
  }
  bool IsNearAnEdge() const { return IsNearAnEdge(Reach()); }
  bool IsNearAnEdge(long long reach) const {
    if (mIntent.mState != State::kPlaying || mIntent.IsLooping()) return false;
    const auto near = [&](long long edge) { return std::abs(mIntent.mPosition - edge) <= reach; };
    return near(mIntent.GetEdge()) || (mIntent.mRecording && !mIntent.IsForward() && near(0));
  }

  // Lets the player settle, then holds it to the intent. Near an end it plays on until play has
  // stopped there or is well past it.
  void Judge() {
    WatchThePicture();
    const bool stopped = mIntent.mState == State::kStopped;
    Play(24);
    for (int round = 0; round < 8 && IsNearAnEdge(); ++round) {
      Play(Reach() / std::llround(kBlockSize * std::abs(mIntent.mSpeed)) + 1);
    }
    // The player may lag the intent there, at half the pace at least.
    if (!stopped && mIntent.mStoppedAtAnEdge) Play(2 * Reach() / kBlockSize + 2);
    if (std::getenv("ORV_STRESS_LOG")) {
      std::fprintf(
          stderr,
          "  at %lld, speed %g, range %lld..%lld, wanted at %lld in %lld..%lld, latency %ld, "
          "MME %d, null %d, delay %lld, list %d, monitoring %d\n",
          mRig->GetPosition(), mRig->GetSpeed(), mRig->GetLoopBackTime(), mRig->GetEndTime(),
          mIntent.mPosition, mIntent.mLoopBack, mIntent.mEnd, mSetting.mLatency, mSetting.mMME,
          mSetting.mNullDevice, static_cast<long long>(mSetting.mAudioDelay.count()),
          mSetting.mPlayList, mSetting.mMonitoring);
    }
    SCOPED_TRACE(testing::Message() << "the user wanted it " << mIntent);
    const bool playing = mRig->IsPlaying() && !mRig->IsPaused();
    EXPECT_EQ(playing, mIntent.mState == State::kPlaying);
    EXPECT_EQ(mRig->IsPaused(), mIntent.mState == State::kPaused);
    EXPECT_EQ(mRig->GetSpeed(), mIntent.mSpeed);
    // A take asked for while a restart pre-rolled waits for it, through a pause too.
    EXPECT_EQ(mRig->IsRecording() || mRig->IsRecordPending(), mIntent.mRecording);
    JudgeRange();
    // Once it has gone astray, the waits below would only add their deadlines.
    if (testing::Test::HasFailure()) return;

    if (mIntent.mState == State::kPlaying) {
      EXPECT_LE(Apart(mIntent.mPosition, mRig->GetPosition()), Lag());
      if (mIntent.IsHeard() && !mSetting.mNullDevice) {
        AwaitRenderers();
        JudgeSound();
      } else {
        EXPECT_THAT(Play(kBlocksJudged).GetStretches(), testing::IsEmpty());
      }
    } else if (mIntent.mState == State::kPaused) {
      TakePausedPosition();
      EXPECT_THAT(Play(4).GetStretches(), testing::IsEmpty());
      EXPECT_EQ(mRig->GetPosition(), mIntent.mPosition);
    } else {
      EXPECT_THAT(Play(4).GetStretches(), testing::IsEmpty());
      mIntent.mPosition = mRig->GetPosition();
    }
    if (testing::Test::HasFailure()) return;
    JudgePicture();
    if (mTakeToJudge) JudgeTake();
    if (mIntent.mState == State::kPlaying) See(mRig->GetPosition());
  }

  void JudgeRange() {
    EXPECT_EQ(mRig->GetPlayListData().mRegions.empty(), !mIntent.mPlayList);
    EXPECT_EQ(mRig->IsLooping(), mIntent.IsLooping());
    if (mIntent.mPlayList) return;
    EXPECT_EQ(mRig->GetLoopBackTime(), mIntent.mLoopBack);
    EXPECT_EQ(mRig->GetEndTime(), mIntent.GetEndTime());
  }

  // A pause keeps whatever the device had played, which the user takes as it comes.
  void TakePausedPosition() {
    mRig.Settle();
    EXPECT_TRUE(mRig->IsPaused()) << "a pause pauses";
    EXPECT_LE(Apart(mIntent.mPosition, mRig->GetPosition()), Lag());
    mIntent.mPosition = mRig->GetPosition();
  }

  // These blocks come far faster than a device's, and no user hears a place before its renderer
  // has answered for it, nor before the device has played out what it held meanwhile. A restart
  // that a later seek overtook fills the queue for the older place, and only the device's next
  // block finds the miss that restarts it for the newer one.
  void AwaitRenderers() {
    if (mSetting.mAudioDelay == milliseconds(0)) return;
    orvplayer::AudioPlaybackStream& audio = mRig.GetAudioStream();
    const auto& queue = FirstQueue(audio);
    // What the judge is about to play as well.
    const long blocks = 1 + mSetting.mLatency / kBlockSize + kBlocksJudged;
    const auto ahead = std::llround(mIntent.mSpeed * static_cast<float>(blocks * kBlockSize));
    EXPECT_TRUE(ServeUntil([&] {
      const long long position = audio.GetCurrentRenderPosition();
      const auto holds = [&](long long time) {
        return queue.GetQueue()->HoldsRenderedFrame(
            queue.FrameFromTime(time, audio.GetSampleSize()));
      };
      const bool settled = queue.GetPrefetchBehind() == 0 && !queue.IsJumpPending() &&
                           mRig.mAudio->GetNumWaiting() == 0;
      if (!settled) return false;
      if (!holds(position)) {
        Play(1);
        return false;
      }
      return holds(InTheLoop(position + ahead));
    }));
    Play(1 + mSetting.mLatency / kBlockSize);
  }

  long long InTheLoop(long long time) const {
    if (!mIntent.IsLooping() ||
        !mIntent.IsPast(mIntent.IsForward() ? mIntent.mEnd : mIntent.mLoopBack, time)) {
      return time;
    }
    return time + (mIntent.IsForward() ? -1 : 1) * (mIntent.mEnd - mIntent.mLoopBack);
  }

  // The sound runs on in the direction of play, and goes back only at a seam of the loop.
  void JudgeSound() {
    const Heard played = Play(kBlocksJudged);
    ASSERT_FALSE(played.mChannels.empty()) << "the device has stopped";
    const std::vector<float>& heard = played.mChannels[0];
    if (std::getenv("ORV_STRESS_LOG")) {
      for (std::size_t i = 0; i < heard.size(); i += 256) std::fprintf(stderr, " %g", heard[i]);
      std::fprintf(stderr, "\n");
    }
    const float direction = mIntent.IsForward() ? 1.0F : -1.0F;
    const auto back = std::ranges::adjacent_find(
        heard, [&](float a, float b) { return (b - a) * direction < -1 && !IsSeam(a, b); });
    EXPECT_EQ(back, heard.end()) << "the sound goes back from " << *back;
    const float audible = heard.back() - mIntent.mSpeed * static_cast<float>(mSetting.mLatency);
    const float pace = std::max({1.0F, std::abs(mIntent.mSpeed), mIntent.mFastestPace});
    const float blocks = mIntent.mPaceMoved ? 3 : 1;
    EXPECT_LE(Apart(audible, static_cast<double>(mRig.GetSettledPosition())),
              pace * blocks * kBlockSize + 2)
        << "the sound at " << audible;
  }

  // Samples on either side of a seam: the last of the loop and the first, in the direction of
  // play, one of them perhaps part of each.
  bool IsSeam(float a, float b) const {
    if (!mIntent.IsLooping()) return false;
    const float slack = 2 * Pace() + 1;
    const float first = SampleAt(mIntent.mLoopBack);
    const float last = SampleAt(mIntent.mEnd - 1);
    return mIntent.IsForward() ? a >= last - slack || b <= first + slack
                               : a <= first + slack || b >= last - slack;
  }

  // The device plays on at its own pace, as the user sees it. As the sound's judge waits for its
  // renderer, the picture's waits for the frame at the play head to be rendered: no user sees a
  // place before its renderer has answered for it. Once it is, after a jump too, the picture must
  // show it, or one after it, within a tenth of a second of play: ten times what the display takes
  // to look.
  void WatchThePicture() {
    constexpr long long kPictureLag = kSecond / 10;
    constexpr long kMostBlocks = kSecond / 2 / kBlockSize;
    const long long reach =
        Reach() + std::llround(Pace() * static_cast<double>(kMostBlocks * kBlockSize));
    const auto video = mRig->GetVideoPlaybackStream();
    if (mIntent.mState != State::kPlaying || mSetting.mNullDevice || !video ||
        IsNearAnEdge(reach)) {
      return;
    }
    SCOPED_TRACE(testing::Message() << "the user wanted it " << mIntent);
    const auto& frames = *FirstQueue(*video).GetQueue();
    const auto began = std::chrono::steady_clock::now();
    std::optional<long> renderedAt;
    long long renderedFrame = -1;
    long block = 0;
    for (; block < kMostBlocks && mIntent.mState == State::kPlaying; ++block) {
      std::this_thread::sleep_until(
          began + std::chrono::duration<double>(static_cast<double>(block * kBlockSize) / kSecond));
      Play(1);
      if (IsShownAtThePlayHead(kFramesLateInPlay)) break;
      if (!renderedAt && frames.HoldsRenderedFrame(video->GetCurrentFrame())) {
        renderedAt = block;
        renderedFrame = video->GetCurrentFrame();
      }
      if (renderedAt && (block - *renderedAt) * kBlockSize >= kPictureLag) {
        ADD_FAILURE() << "the picture still shows frame " << mLastFrameShown << " "
                      << (block - *renderedAt) * kBlockSize << " samples of play after frame "
                      << renderedFrame << " at the play head was rendered";
        break;
      }
    }
    if (std::getenv("ORV_STRESS_LOG") && renderedAt) {
      std::fprintf(stderr, "  the picture %ld blocks after its frame was rendered\n",
                   block - *renderedAt);
    }
  }

  // Play that runs on past an end of the media without the stop at the end time has no frame.
  bool HasAFrame() const {
    const long long position = mRig->GetPosition();
    return 0 <= position && position < kDuration;
  }

  // Whether the last frame shown is within `slack` of the one at the position.
  bool IsShownAtThePlayHead(long long slack) {
    const std::vector<long long> frames = mRig.TakeFrames();
    if (!frames.empty()) mLastFrameShown = frames.back();
    return !HasAFrame() || std::abs(mLastFrameShown - mRig->GetCurrentFrame()) <= slack;
  }

  // Frames come on a thread of the player's own, a few of them late in play. Still, the last one
  // shown must be the one at the position.
  void JudgePicture() {
    if (!HasAFrame()) return;
    const bool playing = mIntent.mState == State::kPlaying;
    EXPECT_TRUE(ServeUntil([&] {
      if (playing) Play(1);
      return IsShownAtThePlayHead(playing ? kFramesLateInPlay : 0);
    })) << "the frame at "
        << mRig->GetPosition() << " never came";
  }

  std::size_t CountTakes() const {
    std::size_t count = 0;
    for (const MemoryAudioFile::Take& take : mFile->GetTakes()) {
      count += !take.empty() && !take[0].empty();
    }
    return count;
  }

  // A take holds every sample of the input handed over from Record to its end, in one piece.
  void JudgeTake() {
    mTakeToJudge = false;
    std::vector<MemoryAudioFile::Take> takes = mFile->GetTakes();
    std::erase_if(takes, [](const auto& take) { return take.empty() || take[0].empty(); });
    const std::size_t kept = std::min(mTakesKept, takes.size());
    ASSERT_EQ(takes.size() - kept, mSung[0].empty() ? 0U : 1U) << "takes since Record";
    if (mSung[0].empty()) return;
    for (std::size_t channel : {0U, 1U}) {
      const std::vector<float>& taken = takes.back().at(channel);
      const std::vector<float>& sung = mSung[channel];
      EXPECT_EQ(taken.size(), sung.size()) << "samples in channel " << channel;
      const auto [wrong, right] = std::ranges::mismatch(taken, sung);
      EXPECT_TRUE(wrong == taken.end() || right == sung.end())
          << "channel " << channel << " differs at sample " << (wrong - taken.begin()) << ": "
          << *wrong << " for " << *right;
    }
  }

  std::mt19937_64 mRandom;
  const Setting mSetting;
  const boost::intrusive_ptr<MemoryAudioFile> mFile = new MemoryAudioFile();
  const boost::intrusive_ptr<orvplayer::AudioInputSource> mInput =
      new orvplayer::AudioInputSource(orvmediatypes::CreateStereoChannelLayout(), kSecond, mFile);
  PlayerRig mRig;
  Intent mIntent;
  long long mLastFrameShown = -1;
  std::chrono::steady_clock::time_point mSeen = std::chrono::steady_clock::now();
  float mNextSample = 0;
  MemoryAudioFile::Take mSung = MemoryAudioFile::Take(2);  // Handed over since Record.
  std::size_t mTakesKept = 0;
  bool mTakeToJudge = false;
  // The last samples heard, to judge the join with the next ones, through a fade.
  static constexpr std::ptrdiff_t kJoinHeld = orvplayer::AudioPlaybackStream::kScrubFadeLength + 2;
  std::vector<float> mLastHeard;
  // Of the media, of the play list and of every range that the user set.
  std::set<long long> mSeams{0, kFirstRegion.mStart, kFirstRegion.mEnd, kLastRegion.mEnd,
                             kDuration};
};

class Intents : public testing::TestWithParam<unsigned> {};

TEST_P(Intents, EndUpAsTheUserAskedLast) { Hand(GetParam()).Run(); }

INSTANTIATE_TEST_SUITE_P(Seed, Intents,
                         testing::ValuesIn(ChooseSeeds("ORV_INTENT_SEEDS", kSeedsInEveryRun)),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace orvtest
