// The transport of one presentation. It starts, pauses and stops its streams together and keeps
// them on the clock of one of them, the master. PlayerFactory builds one that is ready to Activate.
//
//            Start              every stream ready
//   stopped --------> pre-rolling -----------------> playing <--- Pause / Unpause ---> paused
//    ^  ^                  |                         |  |                             in place
//    |  '------------------+-------------------------'  |
//    |   StopSynchronous, an error, or the end of the   | a change that the audio on its way
//    |   range with SetStopAtEndTime(true); also from   | cannot follow (StopForRestart)
//    |   paused in place                                v
//    |                                       waiting for a restart --Restart--> restarting
//    |                                          |        ^                   (a pre-roll unseen,
//    |                                    Pause |        | Unpause            then playing)
//    |                                          v        |
//    '-------------- StopSynchronous ----- paused while stopped
//
//   state                  queries that are true         what the host takes it for
//   stopped                IsStopped                     stopped
//   pre-rolling            IsStartPending, IsPreRolling, starting: PreRollStarted, then Started
//                          IsStopped
//   playing                IsPlaying                     playing
//   paused in place        IsPlaying, IsPaused           paused
//   waiting for a restart  IsStopped, WillRestart        playing; it lasts only within the call
//                                                        that made the change, or while scrubbing
//   restarting             IsStartPending, IsStopped;    playing: no PreRollStarted or Started
//                          IsPaused too after Unpause
//   paused while stopped   IsStopped, IsPaused,          paused; Unpause restarts from the
//                          WillRestart                   position
//   stop pending           IsStopPending                 playing, until the main thread has
//                                                        carried the stop out
//
// IsStopped and IsPaused clear only as the pre-roll ends and IsPlaying turns true, which takes the
// main thread's queue: while IsStartPending is true they do not mean that play has stopped.
//
// Scrubbing (IsScrubbing, from StartScrubbing to StopScrubbing) lies across these states. From
// stopped or paused, the first position starts the streams for it. From playing, a player that
// restarts for its changes waits for a restart until StopScrubbing, and any other keeps playing
// with its clock held still.
//
// A player restarts unseen when its output latency or the master stream's delay is above a tenth of
// a second, when it has a play list, or when its master stream's
// GetStopRestartOnDynamicPositionChanges says so. Then, unless it records, a seek, a pause, a turn
// of direction, a change to or from a speed of 0 and any change of speed during the pre-roll stop
// it silently and start it again from its position. A change of the range or of looping restarts it
// only when the master stream's delay is long, when the position lies outside a new play range, or
// when looping comes on after the audio has left the last region of a play list. A change of speed
// within one direction restarts it only when it drops a play list. Setting a play list during play
// restarts any player that does not record: during a take every other change applies in place, and
// a new play list waits for the end of the take.
//
// Times are in the master stream's time units: samples, for a player from the factory.
//
// A setter acts at once on a stopped or paused player. On a playing one it is queued for the
// player's loop and takes effect within a few milliseconds, so a getter may still give the old
// value. A setter of a time, of the play range or of the speed that is given the value it was
// given last does nothing, even while that is still queued; SetLooping, and SetPosition outside a
// scrub, act again. A new loop-back or end time waits while the audio has gone round the loop and
// the clock has still to: it applies once the clock has crossed that seam too. Setters validate
// nothing: with values that make no sense the player is silent or stops.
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
#include <optional>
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
  // Replaces the video stream, or removes it with null, once a single frame in flight is done.
  void SetVideoPlaybackStream(boost::intrusive_ptr<VideoPlaybackStream> stream);
  boost::intrusive_ptr<PlaybackStream> GetMasterPlaybackStream() const;
  boost::intrusive_ptr<VideoPlaybackStream> GetVideoPlaybackStream() const;
  unsigned long long GetNumPlaybackStreams() const;
  // Null for an index out of range.
  boost::intrusive_ptr<PlaybackStream> GetPlaybackStream(unsigned long long index) const;

  // Makes this the player that is heard, if it is the one connected to the device
  // (AudioDeviceRenderer::ConnectToPlayer; the factory connects each player that it builds). One
  // that is not connected still starts and raises Started, but is silent and stays at its position.
  // One that another's activation silences plays on unheard, with its position held where its sound
  // broke off, and both go on from there once it is connected and activated again.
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
  // Does nothing: Start pre-rolls.
  void PreRoll() override {}
  // From Start until every stream holds enough media to play, or until a stop.
  bool IsPreRolling() const { return mPreRolling; }

  // With SetSyncStreamingStateToMasterClock on, as it is for a player from the factory, both wait
  // for the device to follow, half a second at most (not where the device plays another player's
  // sound), and a pause in place keeps what was rendered:
  // the device plays on through its buffer, and play resumes after that audio. Unpause drops the
  // media fetched ahead and has the streams fetch it again from the position, waiting up to 200 ms
  // for each stream. A paused player still counts as playing, unless it restarts for its changes:
  // then it is stopped, and WillRestart is true, and Unpause restarts it from the position without
  // waiting and without Started. Pause during the pre-roll of a restart leaves the player paused
  // too.
  void Pause() override;
  void Unpause() override;

  // The stop that a host wants: (true, true). It returns when the player's loops are over. With
  // `notify` it resets the speed to 1, raises Stopped and clears the play list; with `flush` as
  // well it first delivers the signals that are waiting. Changes not yet applied are dropped.
  void StopSynchronous(bool notify, bool flush);
  // Only sets the stop in motion, and raises no Stopped. Without `clearPause` a paused player
  // stays paused.
  void Stop(bool clearPause) override;
  // Marks the player and its streams as stopping: the loop ends its cycles.
  void StopPending() override;
  // Off at first: the position then runs on past the end of the range, in silence.
  void SetStopAtEndTime(bool stop);

  // A stop that the host does not see, for a change that cannot be made during play. It applies
  // the changes still queued first. Without `force` it stops only a player that is under way and
  // restarts for its changes. True when it stopped.
  bool StopForRestart(bool force);
  // Plays on from the position after such a stop; raises Stopped if the player cannot start. True.
  bool Restart();
  // Between StopForRestart and Restart: the player is stopped, and the host takes it for playing,
  // or for paused when it is paused.
  bool WillRestart() const { return mRestartPending; }
  // Whether the master stream's delay is above a tenth of a second.
  bool MasterStreamHasSignificantDelay() const;

  // Position, range and speed

  // The position being heard.
  long long GetPosition() const override { return mPosition; }
  // The video frame at the position.
  long long GetCurrentFrame() const override;
  // The master stream's clock; a default clock without a master.
  Clock<long long> GetClock() const override;
  // Seeks, and on a player that is playing or paused widens the range to take the position in; a
  // stopped player's range stays. On a player that is playing or paused in place it clears the play
  // list. On one paused while stopped, as every player with a play list pauses, the list stays when
  // one of its regions holds the position, and play resumes in that region. A seek outside the loop
  // of a looping player that plays is ignored, or, when the player restarts for its changes, goes
  // to the loop-back time. Start begins at the start time, not here.
  void SetPosition(long long position) override;

  // Where Start begins. Raises StartTimeChanged.
  void SetStartTime(long long time) override;
  // Where play ends or, when looping, goes back to the loop-back time.
  void SetEndTime(long long time) override;
  // During a take with SetStopAtEndTime off, as every punch-in turns it, the media's duration,
  // whatever the range.
  long long GetEndTime() const override;
  // Where a loop begins, and where reverse play ends.
  void SetLoopBackTime(long long time) override;
  // The loop-back time and the end time together. Ignored while a play list is set.
  void SetPlayRange(long long start, long long end);
  // All four as one change: a playing player pauses around it.
  void UpdatePlayRange(long long position, long long start, long long end, long long loopBack);
  // Play goes from the end time back to the loop-back time. Raises LoopingChanged. Turned off
  // during play, the range stays: play goes on to the end time and, unless SetStopAtEndTime(true),
  // runs on past it in silence, the position still moving. Only a take opens the end to the
  // duration.
  void SetLooping(bool looping) override;
  // Negative for reverse; the pitch follows. On a player that is playing, restarting or paused it
  // clears the play list; during the pre-roll of a start the list stays. Within one direction the
  // audio goes on from where it was rendered, and the position takes up the new pace once the audio
  // still on its way has been heard. A turn, and a change to or from 0, goes back to the position
  // being heard. A stop that the host sees sets the speed back to 1.
  void SetSpeed(float speed) override;
  // Only kept for the host.
  void SetSelection(long long start, long long end) override;
  // Whether the range follows a change of the master stream's duration. On at first.
  void AdjustRangesOnMasterStreamDurationChanged(bool adjust);

  // Play lists

  // Plays the regions forward, in order, and stops after the last unless looping. A playing player
  // stays in its region when the new list allows that, and otherwise goes on to the next. A paused
  // one stays paused. A stop that the host sees clears the list. During a take play goes on as
  // before, and GetPlayListData gives the old list: a new one is taken up when the take ends,
  // unless a seek, a change of speed or a stop has cleared the list meanwhile. See docs/hosts.md
  // for an example.
  void SetPlayListData(const PlayListData& data);
  PlayListData GetPlayListData() const;

  // Scrubbing: StartScrubbing, SetPosition for each move of the play head, StopScrubbing. Each
  // position plays a short window of audio and shows its frame.

  // Turns input monitoring off until StopScrubbing, and raises ScrubbingStarted.
  void StartScrubbing() override;
  // Restores the speed and input monitoring. A player that was playing plays on from there.
  void StopScrubbing() override;
  // On at first: the first position after StartScrubbing is silent.
  void SetDontScrubOnFirstSetPosCallWhenScrubbing(bool dontScrub);
  bool GetDontScrubOnFirstSetPosCallWhenScrubbing() const;
  // A window lasts one frame at this rate. It holds for the whole process, and building a player
  // with a frame rate sets it anew.
  static void SetScrubbingFrameRate(double rate);
  static double GetScrubbingFrameRate();
  // Hands the window to every stream. Always false.
  bool WriteScrubRequest(const ScrubRequest& request) override;
  // How many windows may wait for the audio: 1 at first.
  void SetScrubRequestQueueSize(long size) override;
  // Where the next scrub window begins, for every stream.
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
  // Has the display renderer render the frame at the position, and shows it; with `force`, even if
  // it is on show, but then not while the player plays, scrubs or pre-rolls. The time asked for is
  // the position, which may lie between two frames' starts. One request is in flight at a time;
  // positions that come meanwhile make none, and the newest is asked for when it completes. A
  // request is never cancelled. One that fails shows nothing and reaches no callback. One not
  // answered within five seconds counts as lost, and the frame at the position is asked for again;
  // should the lost one be answered after all, it shows no frame older than the one on show.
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
  // What the master stream says; true for every stream of this library, and without a master.
  virtual bool CanRecord() const;
  // Only kept for the host, which sets it with SetCanPunchIn on the player and its master stream:
  // Record does not ask.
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

  // The device's clock, which the player's loop reads each cycle. Without one the position stands.
  void SetMasterClockFunction(const MasterClockFunction& clock) { mMasterClockFunction.Set(clock); }
  // Whether Pause and Unpause wait for OnSyncStreamingState, and a pause in place resumes after the
  // audio that the device played through its buffer. On for a player from the factory.
  void SetSyncStreamingStateToMasterClock(bool sync) { mSyncStreamingStateToMasterClock = sync; }
  bool GetSyncStreamingStateToMasterClock() const { return mSyncStreamingStateToMasterClock; }
  // The state bits that the device has taken up. The device thread calls it; it opens a gate and
  // takes nothing else.
  void OnSyncStreamingState(long state);

  // Signals

  // All come on the main thread, except where a comment says otherwise. A slot may stop, start or
  // release the player.

  // When play begins after a pre-roll, and after each Unpause in place. Not for a restart.
  Signal<>& GetStartedSignal() { return mStartedSignal; }
  // At each stop that the host sees: StopSynchronous with `notify`, the end of the range with
  // SetStopAtEndTime(true), an error, a start that the range does not allow, a restart that could
  // not start, a change of device that the player cannot follow.
  Signal<>& GetStoppedSignal() { return mStoppedSignal; }
  // When Start begins to pre-roll. Not for a restart.
  Signal<>& GetPreRollStartedSignal() { return mPreRollStartedSignal; }
  // At each StartScrubbing; at the StopScrubbing, Start or Deactivate that ends the scrub.
  Signal<>& GetScrubbingStartedSignal() { return mScrubbingStartedSignal; }
  Signal<>& GetScrubbingStoppedSignal() { return mScrubbingStoppedSignal; }
  // At each change of input monitoring; a stop may raise it twice, as it re-arms the input.
  Signal<>& GetInputMonitoringChangedSignal() { return mInputMonitoringChangedSignal; }
  // Raised on the caller's thread when SetLooping acts at once, and on the main thread when the
  // player's loop applies it. Not while recording has suspended looping.
  boost::signals2::signal<void()>& GetLoopingChangedSignal() { return mLoopingChangedSignal; }
  // At each Activate and Deactivate.
  Signal<>& GetActivatedSignal() { return mActivatedSignal; }
  Signal<>& GetDeactivatedSignal() { return mDeactivatedSignal; }
  // True when audio is about to flow, false at every stop; restarts included.
  boost::signals2::signal<void(bool)>& GetStreamingStateChangedSignal() {
    return mStreamingStateChangedSignal;
  }
  // Passes the new start time, once it is applied.
  Signal<long long>& GetStartTimeChangedSignal() { return mStartTimeChangedSignal; }
  // Passes the loop-back time and the end time that SetPlayRange was given.
  Signal<long long, long long>& GetPlayRangeChangedSignal() { return mPlayRangeChangedSignal; }
  // When a play list is removed: by ClearPlayListRegions, a seek or a change of speed, or a stop.
  Signal<>& GetPlayRegionsClearedSignal() { return mPlayRegionsClearedSignal; }

 private:
  using StreamPtr = boost::intrusive_ptr<PlaybackStream>;
  using Streams = std::vector<StreamPtr>;
  // Follows mPunchingInSignal, and moves a player that waits for its restart after a change of
  // device to where the device stopped.
  friend class AudioDeviceRenderer;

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
  // An end rounds up.
  long long ToStreamTime(long long time, const PlaybackStream& stream, bool end) const;
  bool IsRolling() const { return IsPlaying() && !IsPaused(); }
  bool IsUnderWay() const { return IsPlaying() || IsStartPending(); }
  // A slot has started or resumed the player since `run`, a value of mRun.
  bool IsOvertaken(std::uint32_t run) const { return run != mRun; }
  // The host has heard of a stop since `stops`, a value of mReportedStops.
  bool HasReportedStopSince(std::uint32_t stops) const { return stops != mReportedStops; }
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

  // Whether a stop would end a take, also one that is still pre-rolling. A take is the user's data
  // and outranks a seamless join, so then no stop for a restart is made: a change applies in place.
  bool StopWouldEndTake() const { return Has(kRecording | kRecordPending); }
  // A punch-in turns the stop at the end time off: the take runs on past the end of the range and
  // of the play list.
  bool TakeRunsOnPastTheEnd() const { return IsRecording() && !mStopAtEndTime; }

  // player_stop.cpp
  bool GetDoStopRestart() const;
  void RaiseStreamingStateChanged(bool streaming);
  void StopStreams(std::uint32_t run);
  void NotifyStopped(bool flush, std::uint32_t run);
  void ContinueSoundAtNextStart(bool continues);
  void PauseInPlace();
  void PauseForRestart();
  long long GetPausedPosition() const;
  bool RestartsPastTheEnd(long long position) const;
  void ResumeInPlace();
  void AwaitDeviceAgreement();
  bool IsHeard() const;
  // For AudioDeviceRenderer: OnSyncStreamingState with the device clock's stamp at the change.
  void OnSyncStreamingState(long state, unsigned long long clockStamp);

  // player_loop.cpp
  void Process() override;
  void PostLoop();
  void CountFromAgreement(LoopState& state);
  void CountFromFirstValidBlock(LoopState& state);
  // For AudioDeviceRenderer, on the device thread: the master clock is valid from the block that
  // began at this stamp of the device's clock.
  void OnMasterClockValid(unsigned long long clockStamp) { mClockValidStamp = clockStamp; }
  void RaiseStarted();
  void EndLoop();
  void RunCycle(LoopState& state);
  void AdvanceMaster(PlaybackStream& master, LoopState& state);
  void RetimeStreams(PlaybackStream& master);
  long long AdjustMasterTime(long long time, float speed);
  bool HoldAtEnd(long long time, float speed);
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
  // `end` says that the time is an end, which rounds up in a stream of a coarser time scale.
  void SetStreamsTime(TimeSetter setter, long long time, bool end = false);
  void QueueStreamsTime(TimeSetter setter, long long time,
                        std::optional<JudgedChange> judgedAt = std::nullopt, bool end = false);
  std::optional<EdgesReached> CountEdgesReached() const;
  void MoveTo(long long position);
  void JumpTo(long long position);
  void RealignAudio();
  void RaiseStartTimeChanged(long long time);
  void RaisePlayRangeChanged(long long start, long long end);
  bool HandleDeferredPositionChange(long long position);
  bool HandleDeferredStartTimeChange(long long time);
  bool HandleDeferredEndTimeChange(long long time);
  bool HandleDeferredLoopBackTimeChange(long long time);
  enum class LoopEdge { kLoopBack, kEnd };
  void ApplyLoopTime(LoopEdge edge, long long time);
  bool HandleDeferredPlayRangeChange(long long start, long long end);
  bool HandleDeferredSetLooping(bool looping);
  void OpenEndForTake();
  bool HandleDeferredSpeedChange(float speed);
  bool AwaitsSeam(bool changes) const;
  // A queued value counts only while the loop runs, or is about to: a setter that acts at once must
  // not lose to one that a stop will drop.
  template <class T>
  bool IsUnchanged(const RequestedValue<T>& requested, T value, T current) const {
    if (IsUnderWay() && !IsPaused()) return requested.IsUnchanged(value, current);
    return !HasUnfinishedCommands() && value == current;
  }
  void AwaitSeam();
  void ApplyChangesAwaitingSeam(bool now);
  void UnwrapIntoLoop(long long length);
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
  void TakeUpPlayListAfterTake();
  void TakeUpPlayListForRestart();

  // player_scrub.cpp
  void InitScrubbing();
  void ScrubTo(long long position);
  void StartStreamsForScrubbing();
  void EndScrubbing();
  bool HandleScrubbingStopped();
  void SetPlaybackSpeedToRestore() { mSpeedToRestore = GetSpeed(); }
  void RestorePlaybackSpeed() { SetScrubSpeed(mSpeedToRestore); }
  void SetScrubSpeed(float speed);

  // player_display.cpp
  void SetDisplayCallbacksEnabled(bool enabled) { mDisplayCallbacksEnabled = enabled; }
  bool DisplayCallbacksEnabled() const { return mDisplayCallbacksEnabled; }
  bool ShowsSingleFrames() const { return !IsRolling() || IsScrubbing(); }
  void StartDisplayTask();
  bool UpdateFrameNotify();
  void UpdateVideo();
  void DisplayFrame(boost::shared_ptr<VideoFrameData> data, long long frame);
  boost::rational<long long> GetDisplayTime(const VideoPlaybackStream& video) const;
  // `request` is the number that UpdateCurrentFrameAsync gave the request.
  void AsyncDisplayCallBack(boost::shared_ptr<VideoFrameData> data,
                            const boost::rational<long long>& time, std::uint64_t request);
  void RequestAgainIfLost(std::uint64_t request);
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

  // A play list given during a take, for its end; cleared with the play list. Under its own lock.
  Guarded<std::optional<PlayListData>> mPlayListAfterTake;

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
  std::atomic<bool> mClockWentRound{false};  // Since a change began to wait for the seam.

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

  // Atomic: the transport. The main thread sets and clears these unless a comment says otherwise.
  //
  // A run is the stretch from one start or resumption to the next. mRun counts them: BeginPreRoll
  // and ResumeInPlace step it. An operation that keeps the run it began in, and finds mRun changed
  // after it has raised a signal or waited, has been overtaken: a slot has started the player
  // again, so it does no more. A call posted with an older run is stale and does nothing.
  // mReportedStops counts the stops that the host has heard of; NotifyStopped steps it. When it
  // has changed since StopForRestart began, a slot has stopped the player for good and no restart
  // follows; when it has changed since Started was posted, Started would come after Stopped and is
  // dropped.
  std::atomic<std::uint32_t> mRun{0};
  std::atomic<std::uint32_t> mReportedStops{0};
  // The streams that have reported ready in this pre-roll. Reset by BeginPreRoll and Stop.
  std::atomic<std::uint32_t> mReadyStreamCount{0};
  // The position before the last move, which tells a scrub its direction. Set by UpdatePosition
  // and ResetForExternalPositionChange, on the player's loop or the main thread.
  std::atomic<long long> mPreviousPosition{0};
  // Where a restart or a start from a pause begins: the position, brought into the loop or the
  // range, or into a region of the play list. Set by ChooseStartPosition and PreparePlayList.
  std::atomic<long long> mPendingPosition{0};
  // From BeginPreRoll until the last stream is ready, or a stop.
  std::atomic<bool> mPreRolling{false};
  // Set by EndLoop while it waits for the player's loop to leave; the loop reads it each cycle.
  std::atomic<bool> mAbortProcess{false};
  // While ResumeInPlace waits for the device: the loop reads the clock, so that the null device
  // can confirm, but does not move the position.
  std::atomic<bool> mAwaitingDevice{false};
  // The run that ResumeInPlace began, or 0, for the loop that it posts to take: that loop counts
  // the clock from mAgreedClockStamp, however late it wakes. A loop of another run ignores it.
  std::atomic<std::uint32_t> mRunResumedInPlace{0};
  // The master stream's GetSamplesPlayed when the clock last started from a position. Set with
  // the latency hold, under the command queue's dispatch lock; read by a pause.
  std::atomic<long long> mSamplesPlayedAtReset{0};
  // The device clock's stamp when the device took the resumption up, or 0. Cleared by
  // ResumeInPlace and by a realign; set on the device thread by OnSyncStreamingState.
  std::atomic<unsigned long long> mAgreedClockStamp{0};
  // The device clock's stamp at the start of the block from which the master clock is valid, or 0.
  // Cleared with the latency hold, before a start's streams play; set on the device thread by
  // OnMasterClockValid.
  std::atomic<unsigned long long> mClockValidStamp{0};
  // The player is waiting for a restart (WillRestart). Set by StopForRestart unless a slot has
  // started or stopped the player meanwhile; cleared by Start, Restart and a stop that the host
  // sees.
  std::atomic<bool> mRestartPending{false};
  // The host has put the play head since the stop for the restart, which then goes where the range
  // allows, never on past its end. Set by SetPosition; cleared by StopForRestart.
  std::atomic<bool> mRestartFollowsSeek{false};
  // StopForRestart found the player pre-rolling, so StopScrubbing restarts it even when paused.
  // Cleared by Restart and PauseForRestart.
  std::atomic<bool> mWasStartPending{false};
  // StopForRestart interrupted a pre-roll that the host can see, whose PreRollStarted and Started
  // the restart must still raise. Restart takes it.
  std::atomic<bool> mOwesStartSignals{false};
  // The pre-roll under way is a restart's: BeginPreRoll raises no PreRollStarted and the loop no
  // Started. Set by Restart; cleared by the loop as it begins, by Restart and by Stop.
  std::atomic<bool> mSuppressStartSignals{false};
  // The range was the whole media at Start, so a paused player's end time follows the duration.
  std::atomic<bool> mRangeIsWholeMedia{false};
  // The end time needs no more work for the play list: there is none, or the end time is already
  // that of its last pass. Set at a start and by EndWithPlayList on the loop; cleared on the loop
  // when looping reopens the list.
  std::atomic<bool> mPlayListEndApplied{false};
  // Record turned looping off for the take; the end of the take turns it on again, unless the host
  // has turned it off meanwhile.
  std::atomic<bool> mLoopingSuspendedByRecord{false};
  // The end time of the loop that a take turned off and ran on past, or kNone. Set by the loop's
  // handler as it opens the range; taken by the end of the take.
  std::atomic<long long> mEndTimeBeforeTake{kNone};

  // Atomic: scrubbing.
  // The streams do not run for the scrub: the next position starts them. Set by InitScrubbing on a
  // stopped player and by a stop during a scrub; taken by ScrubTo, cleared by EndScrubbing.
  std::atomic<bool> mScrubStartedWhileStopped{false};
  // The next SetPosition places the play head in silence (GetDontScrubOnFirstSetPosCall...). Set
  // by StartScrubbing; cleared by InitScrubbing and EndScrubbing.
  std::atomic<bool> mSkipNextScrubPosition{false};
  // Input monitoring was on before the scrub, which turns it off; EndScrubbing turns it on again.
  std::atomic<bool> mInputMonitoringBeforeScrub{false};
  // The host's speed, which StopScrubbing restores.
  std::atomic<float> mSpeedToRestore{1.0F};
  // The scrub sets the speed, for its direction or to give the host's back: no change of the
  // host's, so the play list stays.
  std::atomic<bool> mScrubSetsSpeed{false};

  // Atomic: display, set by the main thread, the display thread and single frames' completions.
  std::atomic<bool> mDisplayCallbacksEnabled{false};
  // The frame last asked for: by a single-frame request, or by the display task, which skips a
  // frame that is late. kNone lets the display task show a frame that a request left.
  std::atomic<long long> mRequestedFrame{kNone};
  std::atomic<long long> mDisplayedFrame{kNone};  // Last handed to the display callback.
  // When the last single-frame request was made; one older than five seconds counts as lost.
  std::atomic<unsigned long long> mFrameRequestTick{0};
  // Single-frame requests are numbered from 1; this is the newest one's number. An answer to an
  // older one comes after it counted as lost.
  std::atomic<std::uint64_t> mFrameRequestNumber{0};
  // The request whose answer was shown last: an answer to an older one holds an older frame.
  std::atomic<std::uint64_t> mShownFrameRequest{0};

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
