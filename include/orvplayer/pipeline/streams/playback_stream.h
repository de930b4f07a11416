// A stream as the player drives it: a Playable with a clock, a duration, latencies, a play list, a
// worker loop that can be started and waited for, and ten signals.
//
// A run: StartPending, PreRollMedia, then post Process to a thread. The stream raises StreamReady
// when it has pre-rolled, and Start makes it play. Stop ends the loop; StopSynchronous also waits
// for that. A stream has one loop at most.
//
// The host's main thread controls the stream, and every signal is raised there. The player's loop
// advances or sets the clock. The queries are safe on any thread. Hold a stream by
// boost::intrusive_ptr.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/mutex.hpp>

#include <orvcore/gate.h>
#include <orvplayer/export.h>
#include <orvplayer/pipeline/sync/guarded.h>
#include <orvplayer/pipeline/transport/playable.h>
#include <orvplayer/pipeline/transport/shared_play_list.h>

namespace orvplayer {

class ORVPLAYER_API PlaybackStream : public Playable {
 public:
  template <class... Args>
  using Signal = boost::signals2::signal<void(boost::intrusive_ptr<PlaybackStream>, Args...)>;

  PlaybackStream();
  ~PlaybackStream() override;

  void Activate() override;
  void Deactivate() override;
  void Start() override;
  // Tells the worker loop to end, and does not wait for it.
  void Stop(bool clearPause) override;
  void SetEndTime(long long time) override;
  void PreRoll() override {}
  long long GetPosition() const override { return mClock.mPosition; }
  long long GetCurrentFrame() const override;
  void SetPosition(long long position) override;
  Clock<long long> GetClock() const override;
  bool DispatchCommandQueue() override;

  // Arms the worker loop, after waiting for the one before to end.
  virtual void PreRollMedia() { StartPrefetch(); }
  virtual void PreRollMediaSynchronous() {}
  // Has the worker loop refill every queue from the position, and waits that long for it.
  virtual void ResetPrefetch(long /*milliseconds*/) {}
  virtual bool IsPrefetchResetting() const { return !mPrefetchResetGate.IsOpen(); }
  virtual void SetStopAtEndTime(bool stop) { mStopAtEndTime = stop; }
  virtual bool GetStopAtEndTime() const { return mStopAtEndTime; }
  // Returns when the worker loop is over; a loop that was posted but has not begun never will. Not
  // for the loop's own thread.
  virtual void StopSynchronous();
  virtual void SetNotifyOnStop(bool notify) { mNotifyOnStop = notify; }
  virtual bool GetNotifyOnStop() const { return mNotifyOnStop; }
  virtual void SetDoStopRestart(bool doStopRestart) { mDoStopRestart = doStopRestart; }
  virtual bool GetDoStopRestart() const { return mDoStopRestart; }
  virtual void SetPrePadMedia(bool prePad) { mPrePadMedia = prePad; }
  virtual bool GetStopRestartOnDynamicPositionChanges() const { return false; }
  virtual void Flush() {}

  virtual long long GetDuration() const { return mDuration; }
  virtual void SetDuration(long long duration);
  virtual void SetClock(const Clock<long long>& clock);
  // Advances the position by `frames` time units, across the loop or the play list.
  virtual void Tick(long long frames, bool looping, long long loopBack, long long end, float speed);
  virtual long long GetTimeScale() const { return mClock.mTimeScale; }
  virtual void SetTimeScale(long long timeScale) { mClock.mTimeScale = timeScale; }
  virtual long long GetSampleSize() const { return mClock.mSampleSize; }
  virtual void SetSampleSize(long long sampleSize) { mClock.mSampleSize = sampleSize; }

  // Latencies are in the stream's time units; the unscaled one is in the device's samples.
  virtual void SetUnscaledOutputLatency(long long latency) { mUnscaledOutputLatency = latency; }
  virtual long long GetUnscaledOutputLatency() const { return mUnscaledOutputLatency; }
  virtual void SetOutputLatency(long long latency) { mOutputLatency = latency; }
  virtual long long GetOutputLatency() const { return mOutputLatency; }
  virtual void SetInputLatency(long long latency) { mInputLatency = latency; }
  virtual long long GetInputLatency() const { return mInputLatency; }
  virtual long long GetQueuedLatency() const { return mQueuedLatency; }
  virtual void SetQueuedLatency(long long latency) { mQueuedLatency = latency; }

  virtual bool CanRecord() const { return true; }
  virtual void SetIsMME(bool isMME) { mIsMME = isMME; }
  virtual bool IsMME() const { return mIsMME; }
  virtual long long GetTotalDelay() const { return 0; }
  virtual void SetLoopOnContentDuration(bool loop) { mLoopOnContentDuration = loop; }
  virtual bool GetLoopOnContentDuration() const { return mLoopOnContentDuration; }
  virtual bool HonorLoopOnContentDuration() const { return true; }
  // Whether the worker loop refills the queues while scrubbing.
  virtual bool StartPrefetchForScrubbing() const { return true; }
  virtual bool HasCachedMedia(long long /*time*/) const { return false; }

  // Only kept for the host.
  virtual void SetUpdateFunctionOnMainThread(const boost::function<void()>& function);
  virtual boost::function<void()> GetUpdateFunctionOnMainThread() const;

  virtual void SetPlayListData(const PlayListData& data);
  virtual void ClearPlayListRegions() { mPlayListData.Clear(); }
  virtual void SetCurrentPlayListRegion(boost::shared_ptr<PlayListRegion> region);

  bool GetPrePadMedia() const { return mPrePadMedia; }
  bool IsStreamReady() const { return mStreamReady; }

  bool HasPlayListRegions() const { return mPlayListData.HasRegions(); }
  // Play counts passes in this list, so while the stream plays take a copy instead.
  const PlayListData& GetPlayListData() const { return mPlayListData.Peek(); }
  PlayListData CopyPlayListData() const { return mPlayListData.Copy(); }
  // The index of the region that the clock is in, and a copy of that region.
  unsigned long long GetCurrentPlayListItemIndex() const { return mCurrentPlayListItemIndex; }
  PlayListRegion GetRegionAtClock() const;
  // Whether that is the last pass of the last region.
  bool IsClockInFinalPass() const;
  // The region that the queues follow. It changes during play: read it with LoadLiveRegion.
  boost::shared_ptr<PlayListRegion> GetCurrentPlayListRegion() const;

  void BroadcastStreamReadySignal();
  void BroadcastStoppedSignal();

  Signal<>& GetStreamReadySignal() { return mStreamReadySignal; }
  Signal<>& GetStartedSignal() { return mStartedSignal; }
  Signal<>& GetStoppedSignal() { return mStoppedSignal; }
  Signal<>& GetStreamActivatedSignal() { return mStreamActivatedSignal; }
  Signal<>& GetStreamLoopedBackSignal() { return mStreamLoopedBackSignal; }
  Signal<>& GetStreamDeactivatedSignal() { return mStreamDeactivatedSignal; }
  // Passes the old duration and the new.
  Signal<long long, long long>& GetStreamDurationChangedSignal() {
    return mStreamDurationChangedSignal;
  }
  Signal<>& GetStreamEndTimeChangedSignal() { return mStreamEndTimeChangedSignal; }
  // For a host's own stream to raise.
  Signal<>& GetMediaChangedSignal() { return mMediaChangedSignal; }
  // Passes the status of the render that failed.
  Signal<long>& GetAbortPlaybackSignal() { return mAbortPlaybackSignal; }

 protected:
  virtual void StartPrefetch();

  // The first and the last step of Process. BeginLoop is false when the loop must not run: the
  // stream has been stopped since it was posted, or has a loop already.
  bool BeginLoop();
  void EndLoop();
  void WaitForLoopToEnd();

  // The signal is dropped if another run has been armed before it reaches the main thread.
  void SendStreamReadySignal();
  void SendAbortPlaybackSignal(long status);

  // Atomic: any thread.
  std::atomic<bool> mPrefetchRunning{false};
  std::atomic<bool> mStreamReady{false};
  std::atomic<long long> mDuration{0};
  orvcore::threads::Gate mPrefetchResetGate{true};

  // Held while a prefetch reset is waited for. Consumers only try it.
  boost::mutex mStreamMutex;

 private:
  struct AtomicClock {
    std::atomic<long long> mTimeScale{0};
    std::atomic<long long> mSampleSize{0};
    std::atomic<long long> mPosition{0};
    std::atomic<unsigned long long> mTickCount{0};
  };

  template <class... Args>
  void Raise(Signal<Args...>& signal, Args... args);
  void MoveToFirstRegion();

  // Closed, under the mutex, for as long as a loop runs.
  boost::mutex mLoopMutex;
  orvcore::threads::Gate mFinishedGate{true};

  // Each under a lock of its own.
  SharedPlayList mPlayListData;
  Guarded<boost::shared_ptr<PlayListRegion>> mCurrentPlayListRegion;
  Guarded<boost::function<void()>> mUpdateFunction;

  // Atomic: any thread.
  AtomicClock mClock;
  std::atomic<std::uint32_t> mRun{0};
  std::atomic<unsigned long long> mCurrentPlayListItemIndex{0};
  std::atomic<long long> mOutputLatency{0};
  std::atomic<long long> mUnscaledOutputLatency{0};
  std::atomic<long long> mInputLatency{0};
  std::atomic<long long> mQueuedLatency{0};
  std::atomic<bool> mNotifyOnStop{true};
  std::atomic<bool> mStopAtEndTime{false};
  std::atomic<bool> mIsMME{false};
  std::atomic<bool> mLoopOnContentDuration{false};
  std::atomic<bool> mDoStopRestart{false};
  std::atomic<bool> mPrePadMedia{false};
  std::atomic<bool> mEndTimeSignalOwed{false};  // By a command that ran on the device thread.

  Signal<> mStreamReadySignal;
  Signal<> mStartedSignal;
  Signal<> mStoppedSignal;
  Signal<> mStreamActivatedSignal;
  Signal<> mStreamLoopedBackSignal;
  Signal<> mStreamDeactivatedSignal;
  Signal<long long, long long> mStreamDurationChangedSignal;
  Signal<> mStreamEndTimeChangedSignal;
  Signal<> mMediaChangedSignal;
  Signal<long> mAbortPlaybackSignal;
};

}  // namespace orvplayer
