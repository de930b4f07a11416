// The handle through which a stream holds one of its queues. It turns the stream's times into the
// source's frames, and keeps what the worker loop knows about the queue. Any thread may call it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <orvplayer/pipeline/queues/stream_prefetch_queue.h>

namespace orvplayer {

template <class T>
class PrefetchQueue {
 public:
  // Each takes its argument over.
  explicit PrefetchQueue(PrefetchSource<T>* source)
      : mQueue(boost::make_shared<StreamPrefetchQueue<T>>(source)) {}
  explicit PrefetchQueue(StreamPrefetchQueue<T>* queue) : mQueue(queue) {}

  virtual void SetPrePadMedia(bool prePad) { mQueue->SetPrePadMedia(prePad); }
  virtual ~PrefetchQueue() = default;

  long long FrameFromTime(long long time, long long sampleSize) const {
    return SourceFrameOfTime(time, mQueue->GetSamplesPerFrame(), sampleSize);
  }
  void SetStartTime(long long time, long long sampleSize) {
    mQueue->SetStartFrame(time, FrameFromTime(time, sampleSize));
  }
  void SetEndTime(long long time, long long sampleSize) {
    mQueue->SetEndFrame(time, FrameFromTime(time, sampleSize));
  }
  void SetLoopBackTime(long long time, long long sampleSize) {
    mQueue->SetLoopBackFrame(time, FrameFromTime(time, sampleSize));
  }
  void SetSpeed(float speed, long long time, long long sampleSize) {
    mQueue->SetSpeed(speed, FrameFromTime(time, sampleSize));
  }

  // The frames that the source advances for each one that it produces. A step of 0 is ignored.
  long long GetStepSize() const { return mStepSize; }
  void SetStepSize(long long step) {
    if (step == 0) return;
    mStepSize = step;
    mHolding = false;
    mQueue->SetStepSize(step);
  }

  // Where a low queue began to keep its step for the renderer's measured pace: the source's count
  // of answers, the frame that played and the requests on their way then. A change of step ends
  // the hold. The worker loop's.
  struct Hold {
    std::uint32_t mAnswers;
    long long mFrame;
    long long mOutstanding;
  };
  std::optional<Hold> GetHold() const {
    if (!mHolding) return std::nullopt;
    return Hold{mHoldAnswers, mHoldFrame, mHoldOutstanding};
  }
  void SetHold(const std::optional<Hold>& hold) {
    mHolding = false;
    if (!hold) return;
    mHoldAnswers = hold->mAnswers;
    mHoldFrame = hold->mFrame;
    mHoldOutstanding = hold->mOutstanding;
    mHolding = true;
  }

  // One render's time as a pre-roll last measured it, in seconds; 0 until then.
  double GetSecondsPerRender() const { return mSecondsPerRender; }
  void SetSecondsPerRender(double seconds) { mSecondsPerRender = seconds; }

  void SetPrefetchBehind(long behind) { mQueue->SetPrefetchBehind(behind); }
  long GetPrefetchBehind() const { return mQueue->GetPrefetchBehind(); }

  // A jump of the play head outlasts a restart that is already under way, which the behind flag
  // does not.
  void MarkJump() { mJumpPending = true; }
  bool IsJumpPending() const { return mJumpPending; }
  bool TakeJump() { return mJumpPending.exchange(false); }

  // Whether the last refill ended because the source had nothing to add.
  bool RanDry() const { return mRanDry; }
  void SetRanDry(bool ranDry) { mRanDry = ranDry; }

  // A fill for readiness that a pause has cut short, for the next refill pass to finish. The worker
  // loop's.
  struct ReadyFill {
    long mCount;      // The frames that it is to ask for.
    long mRequested;  // Those that it has asked for so far.
  };
  void OweReadyFill(const ReadyFill& fill) { mReadyFillOwed = fill; }
  std::optional<ReadyFill> TakeReadyFill() { return std::exchange(mReadyFillOwed, std::nullopt); }

  // When the worker last asked the source for frames, a pre-roll included. A tick of CurrentTick.
  unsigned long long GetLastRefillTick() const { return mLastRefillTick; }
  void SetLastRefillTick(unsigned long long tick) { mLastRefillTick = tick; }
  // Leaves a pause that began at `pauseTick` and ends `now` out of the time since the last refill,
  // which the pacing takes for time played. A refill during the pause leaves none played.
  void LeaveOutPause(unsigned long long pauseTick, unsigned long long now) {
    const auto playedBefore = [pauseTick](unsigned long long tick) {
      return pauseTick - std::min(tick, pauseTick);
    };
    unsigned long long tick = mLastRefillTick;
    while (!mLastRefillTick.compare_exchange_weak(tick, now - playedBefore(tick))) {
    }
  }

  PrefetchSource<T>* GetPrefetchSource() const { return mQueue->GetPrefetchSource(); }
  const boost::shared_ptr<StreamPrefetchQueue<T>>& GetQueue() const { return mQueue; }

 private:
  const boost::shared_ptr<StreamPrefetchQueue<T>> mQueue;
  std::atomic<long long> mStepSize{1};
  std::atomic<double> mSecondsPerRender{0};
  std::atomic<bool> mHolding{false};
  std::atomic<std::uint32_t> mHoldAnswers{0};
  std::atomic<long long> mHoldFrame{0};
  std::atomic<long long> mHoldOutstanding{0};
  std::atomic<bool> mJumpPending{false};
  std::atomic<bool> mRanDry{false};
  std::atomic<unsigned long long> mLastRefillTick{0};
  std::optional<ReadyFill> mReadyFillOwed;
};

}  // namespace orvplayer
