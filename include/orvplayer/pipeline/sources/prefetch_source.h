// Produces the frames of one prefetch queue, which owns it. T is AudioFrame* or VideoFrame*.
//
// The base knows which frame comes next, given the direction, the loop and the play list. For
// sources that ask a renderer it also settles completions and cancellations.
//
// Threads: the stream's worker loop starts and stops the source, takes frames and gives them back.
// The setters run wherever the stream is changed, and all but SetPlayListData, SetPlaying and the
// two-argument SetSpeed are safe on the device thread. Completions come on the renderer's threads.
// Both signals are raised on the main thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/mutex.hpp>

#include <conduit/renderers.h>
#include <orvcore/gate.h>
#include <orvmediatypes/audio_format.h>
#include <orvplayer/export.h>
#include <orvplayer/pipeline/frames/media_frame.h>
#include <orvplayer/pipeline/sync/lifeline.h>
#include <orvplayer/pipeline/transport/shared_play_list.h>
#include <orvplayer/pipeline/transport/time_math.h>

namespace orvplayer {

// The status with which playback aborts when a renderer reports success but delivers nothing.
inline constexpr long kStatusNoData = -1;

// Samples per channel in each frame of the audio sources.
inline constexpr long long kSamplesPerAudioFrame = 32768;

// Enough audio frames for two seconds, plus two, and at least eight.
ORVPLAYER_API int GetNumPrefetchBuffersForSampleRate(int rate);

template <class T>
class ORVPLAYER_API PrefetchSource : private boost::noncopyable {
 public:
  using SourceReadySignal = boost::signals2::signal<void(PrefetchSource*)>;
  using AbortPlaybackSignal = boost::signals2::signal<void(PrefetchSource*, long)>;

  PrefetchSource();
  virtual ~PrefetchSource();

  virtual void SetStartTime(long long time) { mStartTime = time; }
  virtual void SetActualStartTime(long long time) { mActualStartTime = time; }
  virtual void SetStartFrame(long long frame) { mStartFrame = LimitTime(frame); }
  virtual long long GetStartFrame() const { return mStartFrame; }
  virtual void SetEndTime(long long time) { mEndTime = time; }
  // A loop includes its end frame.
  virtual void SetEndFrame(long long frame) { mEndFrame = LimitTime(frame); }
  virtual long long GetEndFrame() const { return mEndFrame; }
  virtual void SetLoopBackTime(long long time) { mLoopBackTime = time; }
  virtual void SetLoopBackFrame(long long frame) { mLoopBackFrame = LimitTime(frame); }
  virtual long long GetLoopBackFrame() const { return mLoopBackFrame; }

  // After a change of direction, production goes on two frames past `frame`.
  virtual void SetSpeed(float speed, long long frame);
  virtual void SetSpeed(float speed);
  // Advances `frame` in the direction of play, across the loop and the play list. Only a speed
  // above 0 is forward. With a play list it counts the passes, so call it once for each step.
  virtual void TickFrameNumber(long long& frame, long long step);
  virtual long GetSpeedChangeFudgeFactor() const { return kTurnFrames; }

  virtual void SetLooping(bool looping) { mLooping = looping; }
  virtual bool IsLooping() const { return mLooping; }
  // Also goes back to the region in which the play list starts.
  virtual void SetPlaying(bool playing);
  virtual bool IsScrubbing() const { return mScrubbing; }
  virtual void SetScrubbing(bool scrubbing) { mScrubbing = scrubbing; }
  virtual bool IsPlaying() const { return mPlaying; }

  virtual void SetLastFrameRead(long long frame) { mLastFrameRead = frame; }
  virtual long long GetSamplesPerFrame() const { return mSamplesPerFrame; }
  virtual long long GetStepSize() const { return mStepSize; }
  virtual void SetStepSize(long long step);
  virtual long long GetStepSizeChangedFrame() const { return mStepSizeChangedFrame; }
  virtual void SetDuration(long long duration) { mDuration = duration; }
  virtual long long GetDuration() const { return mDuration; }
  virtual long long GetDurationInFrames() const;
  // The frames that lie ahead of the start frame, or in the loop. A play list sets no limit.
  virtual long long GetPlayRangeInFrames() const;

  virtual void Start(long long frame, long long step);
  virtual void Stop();
  virtual void CancelRender(const orvcore::utility::Guid& /*id*/) {}
  // Cancels the live requests of the ring `frames`. With `reset` they are forgotten; without, the
  // cancel gate stays closed until the renderer has answered each.
  virtual void CancelFrames(bool reset, T frames);
  virtual long long GetNumSamplesAheadOfPlayback() const { return mNumBuffers * mSamplesPerFrame; }
  virtual void ReAllocate(long /*unused*/, long /*unused*/) {}

  // Takes back a frame that the queue no longer holds.
  virtual void RecycleBuffer(T frame) = 0;
  // Hands out the next frame, rendered or not yet, and returns its number; -1 when there is none.
  virtual long long GetNextFrame(T* out) = 0;
  // Asks once more for a frame that has failed. It stays failed until the media comes.
  virtual void RequestAgain(T /*frame*/) {}

  long long GetNextFrameNumber() const { return mNextFrame; }
  void SetNextFrameNumber(long long frame) { mNextFrame = LimitTime(frame); }
  // Moves past the next frame without producing it.
  void UpdateFramePosition();
  void SetCurrentPlaybackFrame(long long frame) { mCurrentPlaybackFrame = frame; }
  long long GetLastFrameQueued() const { return mLastFrameQueued; }

  bool IsAsync() const { return mAsync; }
  long long GetFramesPerEntry() const { return mFramesPerEntry; }
  long GetNumPrefetchBuffers() const { return mNumBuffers; }
  // At most the size of the ring.
  void SetNumBuffers(long count);

  bool HasPlayListRegions() const { return mPlayListData.HasRegions(); }
  // Scrubbing roams freely, whatever the play list says.
  bool FollowsPlayList() const { return HasPlayListRegions() && !IsScrubbing(); }
  void SetPlayListData(const PlayListData& data);
  void ClearPlayListRegions() { mPlayListData.Clear(); }
  // Valid while the source is not running.
  const PlayListData& GetPlayListData() const { return mPlayListData.Peek(); }
  // The region of the next frame; a default region past the last.
  PlayListRegion GetCurrentPlayListRegion() const;
  // Goes on from the region and the pass that `region` names.
  void ResumePlayListAt(const PlayListRegion& region);
  // Makes the pass under way the last of its region.
  void SkipToLastPass();

  bool IsReady() const { return mReady; }
  long GetBuffersToFillBeforeReady() const { return mBuffersToFillBeforeReady; }
  // A count below 1 means all of them.
  void SetBuffersToFillBeforeReady(long count);
  // Says that the pre-roll makes `count` requests. Readiness waits for those, whatever the range.
  void ReportReadyAfter(long count);

  // The source opens `gate` once `target` requests have been answered since Start.
  void SetPreRollParameters(orvcore::threads::Gate* gate, long long target);
  void CheckPreRollNotify(long count);
  unsigned long long GetPreRollStartTimeStamp() const { return mPreRollStartTimeStamp; }
  double GetMaxPreRollTime() const { return mMaxPreRollTime; }
  void SetMaxPreRollTime(double seconds) { mMaxPreRollTime = seconds; }

  void IncrementRenderedFramesCounter() { ++mRenderedFramesCounter; }
  // Frames rendered since the render timer last started.
  std::uint32_t GetRenderedFramesCounter() const { return mRenderedFramesCounter; }
  void StartRenderTimer();
  void TakeRenderTimerSnapShot(long& count, double& seconds);
  // Seconds for each frame, over the last period timed.
  double GetAverageRenderTime() const { return mAverageRenderTime; }

  // A ready signal is dropped when its run ends before it reaches the main thread, and either
  // signal when the source is destroyed.
  void SendSourceReadySignal();
  void SendAbortPlaybackSignal(long status);
  // Signals that any thread sends while `work` runs wait until it is done.
  void PostponeSignalsDuring(const boost::function<void()>& work);
  SourceReadySignal& GetSourceReadySignal() { return *mSourceReadySignal; }
  AbortPlaybackSignal& GetAbortPlaybackSignal() { return *mAbortPlaybackSignal; }

 protected:
  bool IsForward() const { return mSpeed > 0; }

  // The source's ring has `size` frames. Each is held from TakeFreeFrame until ReleaseFrame.
  void SetRingSize(long size);
  // The next frame of `ring` that the queue does not hold; null when it holds them all.
  T TakeFreeFrame(T ring);
  void ReleaseFrame(T ring, T frame);
  // Frees every frame, and goes on from the same place in the ring.
  void ReleaseAllFrames();

  // Whether `frame` still waits for the renderer. Call under the render lock.
  static bool HasLiveRequest(T frame);
  // Resets `frame` for a new request and returns the request's id. Call under the render lock.
  static orvcore::utility::Guid BeginRequest(T frame, long long position);
  // The id of a further request for a failed frame; empty while one is still unanswered.
  orvcore::utility::Guid RenewRequest(T frame);
  // Runs a completion's `work` under `renderLock`, unless its source is gone by then.
  static void RunCompletion(const Lifeline<PrefetchSource>& renderLock,
                            const boost::function<void()>& work);
  // Deals with failures and cancellations. True when this is the answer that `frame` waits for.
  // Unless that is a success with data, the frame has then failed. Call under the render lock.
  bool SettleCompletion(T frame, const orvcore::utility::Guid& id, long status, bool hasData);
  // Reports ready when enough requests are answered. Call under the render lock.
  void CheckReady();
  // The same, once ReportReadyAfter has said how many. Call under the render lock.
  void CheckReportedReady();
  // First in the destructor of a source that makes requests: waits a while for the renderer to
  // confirm the cancellations, then shuts late completions out.
  void DetachFromRenderer();

  // Set by the constructors.
  bool mAsync = false;
  long long mSamplesPerFrame = 0;
  long long mFramesPerEntry = 0;

  // The worker loop's.
  std::size_t mFrameIndex = 0;

  // Atomic: any thread.
  std::atomic<long long> mStartTime{0};
  std::atomic<long long> mActualStartTime{0};
  std::atomic<long long> mEndTime{0};
  std::atomic<long long> mLoopBackTime{0};
  std::atomic<long long> mStartFrame{0};
  std::atomic<long long> mEndFrame{0};
  std::atomic<long long> mLoopBackFrame{0};
  std::atomic<long long> mDuration{0};
  std::atomic<bool> mRunning{false};
  std::atomic<bool> mPlaying{false};
  std::atomic<bool> mScrubbing{false};
  std::atomic<bool> mLooping{false};
  std::atomic<bool> mReady{false};
  std::atomic<float> mPreviousSpeed{1.0F};
  std::atomic<float> mSpeed{1.0F};
  std::atomic<long long> mStepSize{1};
  std::atomic<long long> mStepSizeChangedFrame{kNone};
  std::atomic<long long> mLastFrameRead{kNone};
  std::atomic<long long> mLastFrameQueued{kNone};
  std::atomic<long long> mCurrentPlaybackFrame{0};
  std::atomic<std::int32_t> mNumBuffers{0};
  std::atomic<std::int32_t> mBuffersToFillBeforeReady{0};

  // Atomic, and advanced together under mMutex.
  boost::mutex mMutex;
  std::atomic<long long> mFrameAtLastTick{0};
  std::atomic<long long> mNextFrame{0};

  // Its mutex is the render lock, which guards the frames' requests and the count below. None of
  // the host's code runs under it: no request, cancellation or signal, and no call or release of a
  // buffer. The host may be holding a lock of its own while its completion waits for this one.
  Lifeline<PrefetchSource> mRenderLock{this};
  std::int32_t mRenderedCount = 0;           // Answers since Start.
  orvcore::threads::Gate mCancelGate{true};  // Closed while a cancellation is unanswered.

 private:
  using Reports = std::vector<boost::function<void()>>;
  static constexpr long kTurnFrames = 2;
  static constexpr double kMaxPreRollSeconds = 1.5;

  bool TickAcrossRegions(long long& frame);
  long long WrapFrame(long long frame) const;
  void ResetReadiness();
  void Report(const boost::function<void()>& raise);
  Reports HoldReportsDuring(const boost::function<void()>& work);

  // Set by the constructors. Posted calls share the signals, so a slot may destroy the source.
  const std::shared_ptr<SourceReadySignal> mSourceReadySignal;
  const std::shared_ptr<AbortPlaybackSignal> mAbortPlaybackSignal;

  // The worker loop's.
  std::vector<bool> mHeldFrames;

  // Under the play list's lock.
  SharedPlayList mPlayListData;
  std::size_t mCurrentPlayListRegion = 0;

  // Under the render lock.
  std::set<T> mCancelledFrames;
  orvcore::threads::Gate* mPreRollGate = nullptr;
  long long mPreRollTarget = 0;
  Reports mHeldReports;
  std::optional<long long> mRendersExpected;

  // Atomic: any thread.
  std::atomic<std::uint32_t> mRun{0};  // Changes with every Start and Stop.
  std::atomic<int> mNumReportHolders{0};
  std::atomic<double> mMaxPreRollTime{kMaxPreRollSeconds};
  std::atomic<unsigned long long> mPreRollStartTimeStamp{0};
  std::atomic<double> mAverageRenderTime{0.0};
  std::atomic<std::uint32_t> mRenderedFramesCounter{0};
  std::atomic<unsigned long long> mRenderTimerStart{0};
};

extern template class PrefetchSource<AudioFrame*>;
extern template class PrefetchSource<VideoFrame*>;

// The sources that a stream is built from. The stream takes them over; the list owns nothing.
template <class T>
class PrefetchSourceVector : public std::vector<PrefetchSource<T>*> {
 public:
  using std::vector<PrefetchSource<T>*>::vector;
};

// A source of audio in a channel layout of its own.
class ORVPLAYER_API AudioPrefetchSource : public PrefetchSource<AudioFrame*> {
 public:
  ~AudioPrefetchSource() override;

  // Empty when the source takes its stream's format.
  const orvmediatypes::AudioChannelLayout& GetChannelLayout() const { return mChannelLayout; }

 protected:
  // Set by the constructors.
  orvmediatypes::AudioChannelLayout mChannelLayout;
  std::vector<AudioFrame> mFrames;
};

}  // namespace orvplayer
