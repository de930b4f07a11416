// The transport of one presentation. It starts, pauses and stops its streams together and keeps
// them on the clock of one of them, the master. PlayerFactory builds one that is ready to Activate.
//
//   stopped --Start--> pre-rolling --all streams ready--> playing <--Pause/Unpause--> paused
//      ^----------------------- StopSynchronous, or the end of the range ---'
//
// Times are in the master stream's time units: samples, for a player from the factory.
//
// A setter acts at once on a stopped or paused player. On a playing one it takes effect within a
// few milliseconds, so a getter may still give the old value. When the output latency is above a
// tenth of a second, or a play list is set, a change stops the player silently and starts it again.
// Setters validate nothing: with values that make no sense the player is silent or stops.
//
// Threads: the host calls the player on its main thread, and gets its signals and the error
// callback there, so it must serve MainThread::Flush. The queries, the display operations and
// releasing the player are safe on any thread. The display callback runs on a thread of the
// player's own. While it plays, a loop on the shared executor applies the changes and advances the
// clock every 2 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <orvcore/executor.h>
#include <orvcore/gate.h>
#include <orvcore/wake_event.h>
#include <orvplayer/export.h>
#include <orvplayer/pipeline/streams/playback_stream.h>
#include <orvplayer/pipeline/streams/video_playback_stream.h>
#include <orvplayer/pipeline/sync/guarded.h>
#include <orvplayer/pipeline/sync/lifeline.h>
#include <orvplayer/pipeline/sync/signal_connection_map.h>
#include <orvplayer/pipeline/sync/task_group.h>
#include <orvplayer/player/transport/loop_timing.h>
#include <orvplayer/player/transport/requested_value.h>
#include <orvplayer/player/transport/video_frame_display_info.h>

namespace orvplayer {

class ORVPLAYER_API Player : public Playable {
 public:
  template <class... Args>
  using Signal = boost::signals2::signal<void(boost::intrusive_ptr<Player>, Args...)>;
  using DisplayCallback = boost::function<void(boost::shared_ptr<VideoFrameDisplayInfo>)>;
  // Returns the seconds since the point kept in the stamp and moves that on; 0 for no report. Sets
  // the first flag when its time has the output latency taken off, and the second while it is
  // valid.
  using MasterClockFunction = boost::function<double(unsigned long long&, bool&, bool&)>;

  // A player without streams. An operation that needs a master stream does nothing without one.
  static boost::intrusive_ptr<Player> Create();
  Player();
  // Stops a player that is still playing, without a signal.
  ~Player() override;

  // orvplayer::Initialize and orvplayer::Terminate call these.
  static void Initialize();
  static void Terminate();

  // Streams. Changing them stops the player. Set the master first.

  void SetMasterPlaybackStream(boost::intrusive_ptr<PlaybackStream> stream);
  void AddPlaybackStream(boost::intrusive_ptr<PlaybackStream> stream);
  void RemovePlaybackStream(boost::intrusive_ptr<PlaybackStream> stream);
  void SetVideoPlaybackStream(boost::intrusive_ptr<VideoPlaybackStream> stream);
  boost::intrusive_ptr<PlaybackStream> GetMasterPlaybackStream() const;
  boost::intrusive_ptr<VideoPlaybackStream> GetVideoPlaybackStream() const;
  unsigned long long GetNumPlaybackStreams() const;
  // Null for an index out of range.
  boost::intrusive_ptr<PlaybackStream> GetPlaybackStream(unsigned long long index) const;

  // Makes this the player that is heard: only the last one activated is.
  void Activate() override;
  // Stops, turns display and monitoring off, and lets the device go. To play again, connect the
  // player with AudioDeviceRenderer::ConnectToPlayer and activate it.
  void Deactivate() override;

  // Transport

  // Pre-rolls and then plays from the start time; a paused player resumes. Ends any scrubbing. A
  // start that the range does not allow raises Stopped.
  void Start() override;
  // Sets the range first. Does nothing while the player is playing or pre-rolling.
  virtual void Start(long long start, long long end, long long loopBack, bool looping);
  void PreRoll() override {}
  bool IsPreRolling() const { return mPreRolling; }

  // Both return once the device has followed, or after half a second. A paused player still counts
  // as playing, unless it needed a restart: then WillRestart is true.
  void Pause() override;
  void Unpause() override;

  // The stop that a host wants: (true, true). It returns when the player's loops are over. With
  // `notify` it resets the speed to 1, raises Stopped and clears the play list; with `flush` as
  // well it first delivers the signals that are waiting. Changes not yet applied are dropped.
  void StopSynchronous(bool notify, bool flush);
  // Only sets the stop in motion, and raises no Stopped.
  void Stop(bool clearPause) override;
  void StopPending() override;
  // Off at first: the position then runs on past the end of the range, in silence.
  void SetStopAtEndTime(bool stop);

  // A stop that the host does not see, for a change that cannot be made during play. Without
  // `force` it stops only a player that needs it. True when it stopped.
  bool StopForRestart(bool force);
  // Plays on from the position after such a stop.
  bool Restart();
  bool WillRestart() const { return mRestartPending; }
  bool MasterStreamHasSignificantDelay() const;

  // Position, range and speed

  // The position being heard.
  long long GetPosition() const override { return mPosition; }
  // The video frame at the position.
  long long GetCurrentFrame() const override;
  Clock<long long> GetClock() const override;
  // Seeks. During play it clears the play list, is ignored outside a loop, and otherwise widens the
  // range to take the position in. Start begins at the start time, not here.
  void SetPosition(long long position) override;

  void SetStartTime(long long time) override;
  void SetEndTime(long long time) override;
  // While recording runs on past the end time, the duration.
  long long GetEndTime() const override;
  void SetLoopBackTime(long long time) override;
  // The loop-back time and the end time together. Ignored while a play list is set.
  void SetPlayRange(long long start, long long end);
  // All four as one change: a playing player pauses around it.
  void UpdatePlayRange(long long position, long long start, long long end, long long loopBack);
  void SetLooping(bool looping) override;
  // Negative for reverse; the pitch follows. During play it clears the play list.
  void SetSpeed(float speed) override;
  void SetSelection(long long start, long long end) override;
  // Whether the range follows a change of the master stream's duration. On at first.
  void AdjustRangesOnMasterStreamDurationChanged(bool adjust);

  // Play lists

  // Plays the regions forward, in order, and stops after the last unless looping. A playing player
  // stays in its region when the new list allows that, and otherwise goes on to the next.
  void SetPlayListData(const PlayListData& data);
  PlayListData GetPlayListData() const;

  // Scrubbing: StartScrubbing, SetPosition for each move of the play head, StopScrubbing. Each
  // position plays a short window of audio and shows its frame.

  void StartScrubbing() override;
  // Restores the speed and input monitoring. A player that was playing plays on from there.
  void StopScrubbing() override;
  // On at first: the first position after StartScrubbing is silent.
  void SetDontScrubOnFirstSetPosCallWhenScrubbing(bool dontScrub);
  bool GetDontScrubOnFirstSetPosCallWhenScrubbing() const;
  // A window lasts one frame at this rate. It holds for the whole process, and building a player
  // sets it anew.
  static void SetScrubbingFrameRate(double rate);
  static double GetScrubbingFrameRate();
  // Hands the window to every stream. Always false.
  bool WriteScrubRequest(const ScrubRequest& request) override;
  void SetScrubRequestQueueSize(long size) override;
  void SetCurrentScrubPosition(long long position) override;
  // The position of the scrub window being heard.
  long long GetCurrentScrubPosition() const override;

  // Video display

  // The callback may be replaced at any time. Without one, frames are dropped.
  void SetDisplayBitmapCallback(DisplayCallback callback);
  // Off at first. Turning it on shows the frame at the position. Turning it off waits, for ten
  // seconds at most, for a single frame that is being rendered.
  void EnableDisplayCallbacks(bool enable);
  // Gives a frame back. Do not use it afterwards.
  void DisplayFrameCompleted(boost::shared_ptr<VideoFrameDisplayInfo> frame);
  // Has the frame at the position rendered and shown; with `force`, even if it is on show.
  void UpdateCurrentFrameAsync(bool force);
  // Whether the callback goes on, with empty frames, once the video stream has been removed.
  void SetAlwaysDoFrameUpdates(bool always) { mAlwaysDoFrameUpdates = always; }
  // Only kept for the host.
  void SetVideoFrameRate(boost::rational<long long> rate) { mVideoFrameRate.Set(rate); }

  // Recording, into the input attached with AudioPlaybackStream::SetAudioInputSource

  // Starts a stopped player, or punches in on a playing one. Looping is off until the take ends.
  void Record() override;
  // Ends the take; the player plays on.
  void StopRecord() override;
  // Opens the device's input, and keeps playback audible while recording.
  void SetInputMonitoring(bool monitoring) override;
  virtual bool CanRecord() const;
  bool CanPunchIn() const override;
  // Only kept for the host.
  void SetCanLoopRecord(bool canLoopRecord) { mCanLoopRecord = canLoopRecord; }
  bool CanLoopRecord() const { return mCanLoopRecord; }

  // Removes the play list and opens the range up to the end of the media.
  virtual void ClearPlayListRegions();

  // When a render fails during play, the player stops and the callback gets the renderer's status.
  // Without a callback it plays on.
  void SetErrorCallback(const boost::function<void(long)>& callback) {
    mErrorCallback.Set(callback);
  }

  // For AudioDeviceRenderer

  // Called on the player's loop.
  void SetMasterClockFunction(const MasterClockFunction& clock) { mMasterClockFunction.Set(clock); }
  // Whether Pause and Unpause wait for OnSyncStreamingState, which the device thread may call.
  void SetSyncStreamingStateToMasterClock(bool sync) { mSyncStreamingStateToMasterClock = sync; }
  bool GetSyncStreamingStateToMasterClock() const { return mSyncStreamingStateToMasterClock; }
  void OnSyncStreamingState(long state);

  // Signals

  // After a start, and after each Unpause that needs no restart.
  Signal<>& GetStartedSignal() { return mStartedSignal; }
  Signal<>& GetStoppedSignal() { return mStoppedSignal; }
  Signal<>& GetPreRollStartedSignal() { return mPreRollStartedSignal; }
  Signal<>& GetScrubbingStartedSignal() { return mScrubbingStartedSignal; }
  Signal<>& GetScrubbingStoppedSignal() { return mScrubbingStoppedSignal; }
  Signal<>& GetInputMonitoringChangedSignal() { return mInputMonitoringChangedSignal; }
  // Raised on the caller's thread when SetLooping acts at once.
  boost::signals2::signal<void()>& GetLoopingChangedSignal() { return mLoopingChangedSignal; }
  Signal<>& GetActivatedSignal() { return mActivatedSignal; }
  Signal<>& GetDeactivatedSignal() { return mDeactivatedSignal; }
  // True when audio is about to flow, false at every stop; restarts included.
  boost::signals2::signal<void(bool)>& GetStreamingStateChangedSignal() {
    return mStreamingStateChangedSignal;
  }
  Signal<long long>& GetStartTimeChangedSignal() { return mStartTimeChangedSignal; }
  // Passes the loop-back time and the end time.
  Signal<long long, long long>& GetPlayRangeChangedSignal() { return mPlayRangeChangedSignal; }
  Signal<>& GetPlayRegionsClearedSignal() { return mPlayRegionsClearedSignal; }

 private:
  using StreamPtr = boost::intrusive_ptr<PlaybackStream>;
  using Streams = std::vector<StreamPtr>;
  friend class AudioDeviceRenderer;  // Follows mPunchingInSignal.

  using Connections = std::vector<boost::signals2::scoped_connection>;
  using TimeSetter = void (Playable::*)(long long);
  struct LoopState;
  // A new loop-back or end time that waits until the clock has crossed the seam.
  struct ChangeAwaitingSeam {
    long long mTime = 0;
    RequestedValue<long long>::Token mToken;  // Null when nothing waits.
  };

  // player.cpp
  static boost::shared_ptr<orvcore::threads::AsyncThreadedExecutor> GetExecutor();
  static void PostToMainThread(const boost::function<void()>& call);
  void OnMainThread(const boost::function<void(Player&)>& call);
  void Raise(Signal<>& signal);
  template <class Function>
  void ForEachStream(const Function& function) const {
    const auto streams = mStreams.Get();
    for (const StreamPtr& stream : *streams) function(*stream);
  }
  long long GetMasterDuration() const;
  long long ToStreamTime(long long time, const PlaybackStream& stream) const;
  bool IsRolling() const { return IsPlaying() && !IsPaused(); }
  bool IsUnderWay() const { return IsPlaying() || IsStartPending(); }
  // The pre-roll of a restart, which the host takes for play.
  bool IsRestarting() const { return IsStartPending() && mSuppressStartSignals; }
  // A pause that stopped the player, which the host takes for a pause in place.
  bool IsPausedForRestart() const { return IsPaused() && !IsPlaying() && mRestartPending; }
  void ChangeStreams(const boost::function<void()>& change);
  void AppendStream(const StreamPtr& stream);
  void EraseStream(const StreamPtr& stream);
  void ConnectStream(PlaybackStream& stream);
  void OnStreamMediaChanged(StreamPtr stream);
  void OnAbortPlayback(StreamPtr stream, long status);
  void OnMasterStreamStarted(StreamPtr /*stream*/) {}
  void OnMasterStreamStopped(StreamPtr /*stream*/) {}
  void OnMasterStreamDurationChanged(StreamPtr stream, long long oldDuration,
                                     long long newDuration);
  void FitPausedRangeToDuration(long long duration);
  void OnMasterStreamEndTimeChanged(StreamPtr stream);

  // player_start.cpp
  long long ChooseStartPosition(PlaybackStream& master);
  void BeginPreRoll(long long position);
  void PostStreamLoop(PlaybackStream& stream);
  void OnStreamReady(StreamPtr stream);
  bool ValidateStart(long long position);
  long long ValidatePosition(long long position);
  bool IsOutsideLoop(long long position) const;
  void WidenRangeTo(long long position);

  // player_stop.cpp
  bool GetDoStopRestart() const;
  void RaiseStreamingStateChanged(bool streaming);
  void StopStreams(std::uint32_t run);
  void NotifyStopped(bool flush, std::uint32_t run);
  void PauseInPlace();
  void PauseForRestart();
  long long GetPausedPosition() const;
  void ResumeInPlace();
  void AwaitDeviceAgreement();

  // player_loop.cpp
  void Process() override;
  void PostLoop();
  void RaiseStarted();
  void EndLoop();
  void RunCycle(LoopState& state);
  void AdvanceMaster(PlaybackStream& master, LoopState& state);
  void RetimeStreams(PlaybackStream& master);
  long long AdjustMasterTime(long long time, float speed);
  void RequestStop();
  long long GetTotalLatency(float speed) const;
  double GetTimeScaleFactor(long long rate) const;
  void UpdatePosition(long long position);
  void ResetForExternalPositionChange(long long position);
  bool NeedCorrectingPositionChange(long long position) const;
  bool HasAudioWrappedAheadOfClock(long long position) const;

  // player_changes.cpp
  void ApplyQueuedChanges();
  bool StopForDelay();
  void SetStreamsTime(TimeSetter setter, long long time);
  void QueueStreamsTime(TimeSetter setter, long long time);
  void MoveTo(long long position);
  void JumpTo(long long position);
  void RealignAudio();
  void RaiseStartTimeChanged(long long time);
  void RaisePlayRangeChanged(long long start, long long end);
  bool HandleDeferredPositionChange(long long position);
  bool HandleDeferredStartTimeChange(long long time);
  bool HandleDeferredEndTimeChange(long long time);
  bool HandleDeferredLoopBackTimeChange(long long time);
  bool HandleDeferredPlayRangeChange(long long start, long long end);
  bool HandleDeferredSetLooping(bool looping);
  bool HandleDeferredSpeedChange(float speed);
  bool AwaitsSeam(bool changes) const;
  // A queued value counts only while the loop runs, or is about to: a setter that acts at once must
  // not lose to one that a stop will drop.
  template <class T>
  bool IsUnchanged(const RequestedValue<T>& requested, T value, T current) const {
    if (IsUnderWay() && !IsPaused()) return requested.IsUnchanged(value, current);
    return !HasUnfinishedCommands() && value == current;
  }
  void ApplyChangesAwaitingSeam(bool now);
  void ResetCommandQueue() override;
  bool KeepsDirection(float speed) const;

  // player_play_list.cpp
  bool HasPlayList() const;
  bool PlayListHolds(long long position) const;
  bool IsRenderingEndOfPlayList() const;
  void SetStreamsPlayListData(const PlayListData& data);
  void PreparePlayList(PlaybackStream& master);
  void ShareRegionAtClock(PlaybackStream& master);
  void EndWithPlayList(long long time);

  // player_scrub.cpp
  void InitScrubbing();
  void ScrubTo(long long position);
  void StartStreamsForScrubbing();
  void EndScrubbing();
  bool HandleScrubbingStopped();
  void SetPlaybackSpeedToRestore() { mSpeedToRestore = GetSpeed(); }
  void RestorePlaybackSpeed() { SetSpeed(mSpeedToRestore); }

  // player_display.cpp
  void SetDisplayCallbacksEnabled(bool enabled) { mDisplayCallbacksEnabled = enabled; }
  bool DisplayCallbacksEnabled() const { return mDisplayCallbacksEnabled; }
  bool ShowsSingleFrames() const { return !IsRolling() || IsScrubbing(); }
  void StartDisplayTask();
  bool UpdateFrameNotify();
  void UpdateVideo();
  void DisplayFrame(boost::shared_ptr<VideoFrameData> data, long long frame);
  boost::rational<long long> GetDisplayTime(const VideoPlaybackStream& video) const;
  void AsyncDisplayCallBack(boost::shared_ptr<VideoFrameData> data,
                            const boost::rational<long long>& time);
  void CorrectScrubbingFrame();
  // Has the main thread ask for the frame at the position.
  void RequestCurrentFrame();
  void AwaitFrameRequest();
  static void UnmapFrame(boost::shared_ptr<VideoFrameDisplayInfo> frame);

  // player_record.cpp
  void BeginTake();
  void RestoreSuspendedLooping();

  static constexpr double kDefaultScrubbingFrameRate = 44100.0 / 1024;
  static std::atomic<double> sScrubFrameDuration;  // Seconds.

  // Set by the constructor. Slots and posted calls hold the lifeline, never the player. Calls on
  // the display executor borrow the player, whose destructor stops that executor first.
  Lifeline<Player> mLifeline{this};
  const boost::shared_ptr<orvcore::threads::AsyncThreadedExecutor> mDisplayExecutor;

  // Each under a lock of its own. The list of streams is replaced, never changed.
  Guarded<StreamPtr> mMasterStream;
  Guarded<std::shared_ptr<const Streams>> mStreams;
  Guarded<boost::intrusive_ptr<VideoPlaybackStream>> mVideoStream;
  Guarded<MasterClockFunction> mMasterClockFunction;
  Guarded<DisplayCallback> mDisplayBitmapCallback;
  Guarded<boost::function<void(long)>> mErrorCallback;
  Guarded<boost::rational<long long>> mVideoFrameRate;
  boost::recursive_mutex mVideoStreamMutex;  // Held while the video stream is exchanged.

  // The main thread's.
  Connections mStreamReadyConnections;
  Connections mMediaChangedConnections;
  Connections mMasterConnections;
  SignalConnectionMap<StreamPtr, long> mAbortPlaybackConnections;

  // Under the command queue's dispatch lock, which the loop holds for each cycle. It only tries
  // that lock, so the main thread may hold it while it waits for the loop.
  LatencyHold mLatencyHold;
  ChangeAwaitingSeam mLoopBackAwaitingSeam;
  ChangeAwaitingSeam mEndAwaitingSeam;

  // Each under a lock of its own: what the setters asked for last, while it may still be queued.
  RequestedValue<long long> mRequestedStartTime;
  RequestedValue<long long> mRequestedEndTime;
  RequestedValue<long long> mRequestedLoopBackTime;
  RequestedValue<float> mRequestedSpeed;

  // The display thread's.
  bool mDisplayTaskPosted = false;

  // Waits between threads.
  TaskGroup mProcessFinished;  // The player's loop.
  TaskGroup mStreamLoops;
  orvcore::threads::WakeEvent mLoopWait;
  orvcore::threads::Gate mPauseAgreed{true};
  orvcore::threads::Gate mFrameRequestGate{true};  // Closed while a single frame is rendered.

  // Atomic: the transport. mRun changes with each start and resumption, which tells an operation
  // that a slot has overtaken it, and a posted stop that it is stale.
  std::atomic<std::uint32_t> mRun{0};
  std::atomic<std::uint32_t> mReportedStops{0};  // How often the host has heard of a stop.
  std::atomic<std::uint32_t> mReadyStreamCount{0};
  std::atomic<long long> mPreviousPosition{0};
  std::atomic<long long> mPendingPosition{0};
  std::atomic<bool> mPreRolling{false};
  std::atomic<bool> mAbortProcess{false};
  std::atomic<bool> mAwaitingDevice{false};
  std::atomic<bool> mRestartPending{false};
  std::atomic<bool> mWasStartPending{false};
  std::atomic<bool> mOwesStartSignals{false};
  std::atomic<bool> mSuppressStartSignals{false};
  std::atomic<bool> mRangeIsWholeMedia{false};
  std::atomic<bool> mPlayListEndApplied{false};
  std::atomic<bool> mLoopingSuspendedByRecord{false};

  // Atomic: scrubbing.
  std::atomic<bool> mScrubStartedWhileStopped{false};
  std::atomic<bool> mSkipNextScrubPosition{false};
  std::atomic<bool> mInputMonitoringBeforeScrub{false};
  std::atomic<float> mSpeedToRestore{1.0F};

  // Atomic: display.
  std::atomic<bool> mDisplayCallbacksEnabled{false};
  std::atomic<long long> mRequestedFrame{kNone};
  std::atomic<long long> mDisplayedFrame{kNone};
  std::atomic<unsigned long long> mFrameRequestTick{0};

  // Atomic: settings.
  std::atomic<bool> mStopAtEndTime{false};
  std::atomic<bool> mSyncStreamingStateToMasterClock{false};
  std::atomic<bool> mDontScrubOnFirstSetPosCallWhenScrubbing{true};
  std::atomic<bool> mCanLoopRecord{false};
  std::atomic<bool> mAlwaysDoFrameUpdates{false};
  std::atomic<bool> mAdjustRangesOnMasterStreamDurationChanged{true};

  Signal<> mStartedSignal;
  Signal<> mStoppedSignal;
  Signal<> mPreRollStartedSignal;
  Signal<> mScrubbingStartedSignal;
  Signal<> mScrubbingStoppedSignal;
  Signal<> mInputMonitoringChangedSignal;
  boost::signals2::signal<void()> mLoopingChangedSignal;
  Signal<> mActivatedSignal;
  Signal<> mDeactivatedSignal;
  boost::signals2::signal<void(bool)> mStreamingStateChangedSignal;
  Signal<long long> mStartTimeChangedSignal;
  Signal<long long, long long> mPlayRangeChangedSignal;
  Signal<> mPlayRegionsClearedSignal;
  Signal<> mPunchingInSignal;  // Comes just before a take begins on a player that is playing.
};

}  // namespace orvplayer
