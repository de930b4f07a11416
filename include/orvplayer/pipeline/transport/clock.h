// Where a stream stands in its own time. A plain value: threads hand each other copies.
#pragma once

#include <orvplayer/pipeline/sync/elapsed_time.h>

namespace orvplayer {

template <class T>
class Clock {
 public:
  Clock() = default;
  Clock(T timeScale, T sampleSize) : mTimeScale(timeScale), mSampleSize(sampleSize) {}
  Clock(T timeScale, T sampleSize, T position, unsigned long long tickCount)
      : mTimeScale(timeScale),
        mSampleSize(sampleSize),
        mPosition(position),
        mTickCount(tickCount) {}
  Clock(const Clock&) = default;
  Clock& operator=(const Clock&) = default;
  virtual ~Clock() = default;

  // Time units per second.
  T GetTimeScale() const { return mTimeScale; }
  void SetTimeScale(T timeScale) { mTimeScale = timeScale; }

  // Time units per frame.
  T GetSampleSize() const { return mSampleSize; }
  void SetSampleSize(T sampleSize) { mSampleSize = sampleSize; }

  T GetPosition() const { return mPosition; }
  void SetPosition(T position) {
    mTickCount = CurrentTick();
    mPosition = position;
  }

  // When the position was last set.
  unsigned long long GetTickCount() const { return mTickCount; }

  T GetCurrentFrame() const { return mSampleSize > 0 ? mPosition / mSampleSize : 0; }

 private:
  T mTimeScale = 0;
  T mSampleSize = 0;
  T mPosition = 0;
  unsigned long long mTickCount = 0;
};

}  // namespace orvplayer
