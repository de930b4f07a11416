// A stream over one kind of frame, AudioFrame* or VideoFrame*. It owns a prefetch queue for each of
// its sources, passes every transport change on to them, and runs the worker loop that fills them.
//
//   Process:  pre-roll -> report ready -> { run commands, refill pass, idle } until stopped
//
// With prefetch correction on (audio), a pass fills each queue to the brim, frame by frame. With it
// off (video), a pass is paced, and a renderer that cannot keep up is asked for every n-th frame.
//
// The setters run on the main thread or the player's loop, or as commands on whichever thread
// dispatches the stream's queue: the worker loop, the device thread or the main thread.
// Lock order: mPrefetchMutex, then a queue's mutex, then its source's locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <orvcore/gate.h>
#include <orvcore/wake_event.h>
#include <orvplayer/export.h>
#include <orvplayer/pipeline/queues/prefetch_queue.h>
#include <orvplayer/pipeline/streams/playback_stream.h>
#include <orvplayer/pipeline/sync/lifeline.h>
#include <orvplayer/pipeline/sync/signal_connection_map.h>

namespace orvplayer {

// A frame that the consumer asked for and did not get.
struct DroppedFrameInfo {
  long long mFrame;
  float mFrameRate;     // The rate at which frames were being prefetched.
  double mSecondsLate;  // Since the frame was requested; 0 when it never was, or has failed.
};

template <class T>
class ORVPLAYER_API PlaybackStreamTemplate : public PlaybackStream {
 public:
  // Has no queues until Init.
  PlaybackStreamTemplate();
  // Takes the sources over.
  PlaybackStreamTemplate(long long timeScale, long long sampleSize,
                         const PrefetchSourceVector<T>& sources, long long duration);
  ~PlaybackStreamTemplate() override;

  void Start() override;
  void StartScrubbing() override;
  // Cuts short a refill pass that is under way, and waits for it.
  void Pause() override;
  // The pacing of a refill does not count the pause as play.
  void Unpause() override;
  void Stop(bool clearPause) override;
  void StopScrubbing() override;
  void SetLooping(bool looping) override;
  void SetStartTime(long long time) override;
  void SetEndTime(long long time) override;
  void SetLoopBackTime(long long time) override;
  void SetSpeed(float speed) override;
  void PreRoll() override;
  void SetPosition(long long position) override;
  void Process() override;
  // Fills the queues on the calling thread and arms the worker loop, unless one is running.
  void PreRollMediaSynchronous() override;
  // 0 only asks for the reset; -1 waits without limit.
  void ResetPrefetch(long milliseconds) override;
  void SetPlayListData(const PlayListData& data) override;
  void ClearPlayListRegions() override;
  void SetCurrentPlayListRegion(boost::shared_ptr<PlayListRegion> region) override;

  // The frame from which `queue` is to be filled.
  virtual long long GetCurrentPrefetchFrame(PrefetchQueue<T>* queue);
  virtual void SetQueueFilled(PrefetchQueue<T>* queue);
  // For the one consumer; never waits. A miss is recorded and has the queue restarted. While a
  // restart is due, a buffer may be handed out before it is rendered. A frame whose render has
  // failed is recorded too, but restarts nothing.
  virtual bool GetFrameBuffer(long queue, long long frame, T* out);
  virtual bool FrameReady(T frame);
  virtual void SetPrefetchCorrection(bool on);

  // Has a paced stream refill from the position, frame by frame again.
  void AttemptFullFrameRate();

  void SetPrefetchSleepTime(long milliseconds) { mPrefetchSleepTime = milliseconds; }
  double GetIncrementToFillInSeconds() const { return kPreRollBatchSeconds; }
  void SetDropRateOnThisManyDroppedFrames(long count) { mDropRateOnThisManyDroppedFrames = count; }
  // A count below 1 fills each queue completely.
  void SetNumPrefetchFramesToFillForMediaReady(long count);
  void SetPrefetchFramePurgeDistance(long long distance);

  // The frames per second that are being prefetched.
  double GetPlayingFrameRate() const;
  // The frames dropped since Start.
  std::vector<DroppedFrameInfo> GetDroppedFrameInfo() const;

  // Pre-rolls an asynchronous source `batch` frames at a time, and sets the step from its pace.
  // Returns whether play passed all that it had before it was done, which then timed a stall
  // rather than the renderer.
  bool DoPreRollLoop(PrefetchQueue<T>* queue, long batch, double /*unused*/);
  void OnSourceReady(PrefetchSource<T>* source);
  void OnAbortPlayback(PrefetchSource<T>* source, long status);
  using PlaybackStream::SendAbortPlaybackSignal;
  using PlaybackStream::SendStreamReadySignal;

 protected:
  virtual void RecyclePrefetchBuffers(boost::shared_ptr<StreamPrefetchQueue<T>> queue);
  virtual void Init(long long timeScale, long long sampleSize,
                    const PrefetchSourceVector<T>& sources, long long duration);
  virtual void Init(long long timeScale, long long sampleSize, long long duration);
  virtual void ClearPlayListRegionsInternal();
  virtual void SetPrefetchStepSize(PrefetchQueue<T>* queue, long long step);

  void AddQueue(std::unique_ptr<PrefetchQueue<T>> queue);
  // Null for an index out of range.
  PrefetchQueue<T>* GetQueue(long index) const;
  // Has the worker loop restart `queue`, now. Safe on the device thread.
  void MarkBehind(PrefetchQueue<T>& queue);

  // The two halves of Process, for a stream that has been armed with PreRollMedia.
  void PreRollQueues();
  // Returns how long the loop may idle afterwards.
  std::chrono::milliseconds RunRefillPass();
  // Whether a pause waits for the refill pass under way to give way.
  bool IsPauseWaiting() const { return mPauseWaiting; }

  // Set by Init.
  std::vector<std::unique_ptr<PrefetchQueue<T>>> mQueues;

 private:
  static constexpr double kPreRollBatchSeconds = 0.5;
  static constexpr long kDefaultSleepMilliseconds = 50;

  bool IsPaced(const PrefetchQueue<T>& queue) const;
  double GetFramesPerSecond() const;
  bool LoopsMedia() const { return IsLooping() && !IsScrubbing(); }
  void GiveRangeToSource(PrefetchQueue<T>& queue, long long loopBack, long long end);
  void GiveLoopToSources();
  bool IsNotPrefetched(const PrefetchQueue<T>& queue, long long frame) const;
  void PassOverFailedFrame(const PrefetchQueue<T>& queue, long long frame, T buffer);
  void RecordDroppedFrame(const PrefetchQueue<T>& queue, long long frame, T buffer);

  std::chrono::milliseconds RunCycle();
  bool ShouldRefill() const;
  bool MustGiveWay(const PrefetchQueue<T>& queue) const;
  void PreRollQueue(PrefetchQueue<T>& queue);
  void PreRollQueueSynchronous(PrefetchQueue<T>& queue);
  bool PreRollPaced(PrefetchQueue<T>& queue);
  void MeasureRenderer(PrefetchQueue<T>& queue, double seconds, long long rendered);
  void MeasureRenderLead(double seconds, long long rendered);
  void LengthenRenderLead(double seconds);
  bool IsPlayingOn() const;
  long long FramesOfASecond(long long step) const;
  bool HasFallenBehindPlay(const PrefetchQueue<T>& queue) const;
  template <class Done>
  void AwaitRenders(PrefetchQueue<T>& queue, long long answers, const Done& isDone);
  bool TimeFirstFrame(PrefetchQueue<T>& queue, long long frame);
  bool GainsOnPlay(PrefetchQueue<T>& queue, long long frame);
  long Produce(PrefetchQueue<T>& queue, long long count, bool throughGaps);
  void FillUntilReady(PrefetchQueue<T>& queue, long count);
  void GoOnFillingUntilReady(PrefetchQueue<T>& queue, typename PrefetchQueue<T>::ReadyFill fill);
  bool IsHeldUpByPause(const PrefetchQueue<T>& queue) const;
  void NotePreRollDuration();
  void NoteSourceReady(PrefetchQueue<T>& queue);
  bool NeedsRestart(const PrefetchQueue<T>& queue) const;
  void RestartQueue(PrefetchQueue<T>& queue);
  long long GetFrameAfterLead(PrefetchQueue<T>& queue, long long lead);
  void StartQueueAt(PrefetchQueue<T>& queue, long long frame, long long step);
  void RefillQueue(PrefetchQueue<T>& queue, bool restarted, std::chrono::milliseconds& sleep);
  void RetryFailedFrames(PrefetchQueue<T>& queue);
  long long PaceRefill(PrefetchQueue<T>& queue, std::chrono::milliseconds& sleep);

  // Set by the constructors and Init.
  Lifeline<PlaybackStreamTemplate> mLifeline{this};
  SignalConnectionMap<PrefetchSource<T>*> mSourceReadyConnections;
  SignalConnectionMap<PrefetchSource<T>*, long> mAbortPlaybackConnections;

  // The worker loop's.
  bool mRunBeganWithStart = true;  // Rather than for scrubbing.
  unsigned long long mLastRefillTick = 0;
  // Whether the last paced pre-roll ended at its first frame, which came once play had passed it
  // and everything that the pre-roll had asked for.
  bool mFirstFrameCameLate = false;

  boost::mutex mPrefetchMutex;  // Held for each refill pass.
  orvcore::threads::Gate mPreRollGate{true};
  orvcore::threads::WakeEvent mIdleWait;

  // Under mDroppedFramesMutex.
  mutable boost::mutex mDroppedFramesMutex;
  std::vector<DroppedFrameInfo> mDroppedFrameInfo;

  // Atomic: any thread.
  std::atomic<bool> mPrefetchCorrection{true};
  std::atomic<long> mPrefetchSleepTime{kDefaultSleepMilliseconds};
  std::atomic<long> mNumPrefetchFramesToFill{-1};
  // In time units: until the first frame of the last pre-roll that play did not overtake, and twice
  // the time that the renderer takes for a frame, or what a restart's first frame took when play
  // overtook it with the renderer free.
  std::atomic<long long> mPreRollDuration{0};
  std::atomic<long long> mRenderLead{0};
  std::atomic<unsigned long long> mPreRollStartTick{0};
  std::atomic<long long> mLastFrameDelivered{kNone};
  std::atomic<bool> mForceStepSizeOne{false};
  std::atomic<bool> mResetRequested{false};
  std::atomic<bool> mPauseWaiting{false};  // For mPrefetchMutex.
  std::atomic<long> mDroppedFrameCount{0};
  std::atomic<long> mDropRateOnThisManyDroppedFrames{1};
  std::atomic<unsigned long long> mPauseTick{0};  // When the pause under way began.
};

extern template class PlaybackStreamTemplate<AudioFrame*>;
extern template class PlaybackStreamTemplate<VideoFrame*>;

}  // namespace orvplayer
