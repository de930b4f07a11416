// The transport that streams and the Player have in common: a word of state bits, the times that
// bound playback, the speed, and two queues to the threads that serve the object.
//
//   stopped --StartPending--> start pending --Start--> playing <--Pause/Unpause--> paused
//      ^------------------------- Stop ------------------'
//
// A paused object is still playing. Looping, monitoring, recording and scrubbing are bits of their
// own, and nothing here checks that a transition makes sense.
//
// Any thread may call the queries, and each transport operation is one atomic step. Times are in
// the object's own time units: for audio, samples.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include <orvcore/executor.h>
#include <orvcore/ref_counted_object.h>
#include <orvcore/utf16_string.h>
#include <orvplayer/export.h>
#include <orvplayer/pipeline/sync/command_queue.h>
#include <orvplayer/pipeline/sync/single_reader_single_writer_queue.h>
#include <orvplayer/pipeline/transport/clock.h>

namespace orvplayer {

class ORVPLAYER_API Playable : private boost::noncopyable,
                               public orvcore::utility::RefCountedObject {
 public:
  enum State : std::uint32_t {
    kStartPending = 0x1,   // Pre-rolling, from StartPending until Start or Stop; kStopped stays.
    kRecordPending = 0x2,  // Start is to begin a take: it turns into kRecording.
    kPlaying = 0x4,        // From Start until Stop, paused or not.
    kRecording = 0x10,     // A take runs, from Record or a start with kRecordPending.
    kLooping = 0x20,       // Play goes round from the end time to the loop-back time.
    kPaused = 0x40,        // Set by Pause, cleared by Unpause, Start, and Stop(true).
    kStopPending = 0x80,   // The worker loop is to end its cycles; only the next Start clears it.
    kStopped = 0x100,      // Set at first and by Stop; Start clears it.
    kInputMonitoring = 0x200,
    kScrubbingPending = 0x400,  // Set by ScrubbingPending; StartScrubbing turns it into kScrubbing.
    kScrubbing = 0x800,         // From StartScrubbing until StopScrubbing.
  };

  // One short window of audio to play while scrubbing.
  struct ScrubRequest {
    long long mStart;
    long long mPosition;          // Where the next block is read.
    long long mPreviousPosition;  // Where the last block was read.
    long long mEnd;
    float mSpeed;  // Its sign is the direction.
    bool mFinished;
  };

  Playable();
  ~Playable() override;

  virtual void Activate() {}
  virtual void Deactivate() {}

  virtual void StartPending();
  virtual void RecordPending();
  // Drops the queued commands, and turns a pending recording into a running one.
  virtual void Start();
  virtual void StartScrubbing();
  virtual void ScrubbingPending();
  virtual void Record();
  virtual void Pause();
  virtual void Unpause();
  // Without `clearPause` a paused object stays paused as well as stopped.
  virtual void Stop(bool clearPause);
  virtual void StopPending();
  virtual void StopRecord();
  virtual void StopScrubbing();

  virtual bool IsScrubbingPending() const { return Has(kScrubbingPending); }
  virtual bool IsStartPending() const { return Has(kStartPending); }
  virtual bool IsRecordPending() const { return Has(kRecordPending); }
  virtual bool IsPlaying() const { return Has(kPlaying); }
  virtual bool IsRecording() const { return Has(kRecording); }
  virtual bool IsPaused() const { return Has(kPaused); }
  virtual bool IsLooping() const { return Has(kLooping); }
  virtual bool IsScrubbing() const { return Has(kScrubbing); }
  virtual bool IsStopPending() const { return Has(kStopPending); }
  virtual bool IsStopped() const { return Has(kStopped); }
  virtual bool IsInputMonitoring() const { return Has(kInputMonitoring); }

  virtual void SetLooping(bool looping);
  virtual void SetInputMonitoring(bool monitoring);

  // Playback begins at the start time. The play range runs from the loop-back time to the end time.
  virtual void SetStartTime(long long time) { mStartTime = time; }
  // Where playback last began.
  virtual long long GetActualStartTime() const { return mActualStartTime; }
  virtual long long GetStartTime() const { return mStartTime; }
  virtual void SetEndTime(long long time) { mEndTime = time; }
  virtual long long GetEndTime() const { return mEndTime; }
  virtual void SetLoopBackTime(long long time) { mLoopBackTime = time; }
  virtual long long GetLoopBackTime() const { return mLoopBackTime; }

  // The selection is only kept for the host.
  virtual void SetSelection(long long start, long long end);
  virtual long long GetSelectionStart() const { return mSelectionStart; }
  virtual long long GetSelectionEnd() const { return mSelectionEnd; }

  // A negative speed plays in reverse.
  virtual void SetSpeed(float speed);
  virtual float GetSpeed() const { return mSpeed; }

  virtual void PreRoll() = 0;
  virtual long long GetPosition() const = 0;
  virtual long long GetCurrentFrame() const = 0;
  virtual void SetPosition(long long position) = 0;
  virtual Clock<long long> GetClock() const = 0;
  // The object's worker loop: one long task that ends when the object stops.
  virtual void Process() = 0;

  // False when 32 calls are already waiting, or when queued ones wait behind them.
  virtual bool WriteToCommandQueue(const boost::function<void()>& command);
  // False when no call is waiting, or another thread is dispatching.
  virtual bool ReadFromCommandQueue(boost::function<void()>& command);
  // Runs the waiting calls in order, on this thread. True when there was one.
  virtual bool DispatchCommandQueue();
  virtual void ResetCommandQueue();
  virtual void SetCommandQueueDescription(const orvcore::utility::UTF16String& description);

  // Refuses a window that begins inside the one being played, and any when the queue is full.
  virtual bool WriteScrubRequest(const ScrubRequest& request);
  virtual bool ReadScrubRequest(ScrubRequest& request);
  virtual void SetScrubRequestQueueSize(long size);
  virtual void SetCurrentScrubPosition(long long position) { mScrubPosition = position; }
  virtual long long GetCurrentScrubPosition() const { return mScrubPosition; }

  // The render position runs ahead of the position by the output latency.
  virtual void SetCurrentRenderPosition(long long position) { mRenderPosition = position; }
  virtual long long GetCurrentRenderPosition() const { return mRenderPosition; }
  // Sets a render position that was the clock's when GetSamplesPlayed() gave `playedThen`, moved on
  // by what the device has played since: the clock has moved on by as much.
  void CatchUpRenderPosition(long long position, long long playedThen);
  // In time units: every block that the device has asked for while the stream rolls.
  long long GetSamplesPlayed() const { return mSamplesPlayed; }
  // The seams that the render path has wrapped at, and the ends at which it has come to a halt: the
  // end time in forward play, the loop-back time in reverse.
  struct EdgesReached {
    unsigned mWraps = 0;
    unsigned mHaltsAtEnd = 0;
    unsigned mHaltsAtLoopBack = 0;
  };
  EdgesReached GetEdgesReached() const { return {mWraps, mHaltsAtEnd, mHaltsAtLoopBack}; }
  // A change of the range or of looping that was judged to keep the audio with the clock while
  // GetEdgesReached() gave `mReached`, and which edges it moves.
  struct JudgedChange {
    EdgesReached mReached;
    bool mMovesEnd;
    bool mMovesLoopBack;
  };
  // Called as the stream takes the change up. A seam wrapped at since the judgement, or a halt at
  // an edge that the change moves, belonged to the old range, so the judgement has gone stale. A
  // halt at the other edge stays where it is.
  void TakeUpJudgedChange(const JudgedChange& change) {
    const EdgesReached now = GetEdgesReached();
    const EdgesReached& then = change.mReached;
    if (now.mWraps != then.mWraps || (change.mMovesEnd && now.mHaltsAtEnd != then.mHaltsAtEnd) ||
        (change.mMovesLoopBack && now.mHaltsAtLoopBack != then.mHaltsAtLoopBack)) {
      mJudgementWentStale = true;
    }
  }
  // Whether a judgement has gone stale since the last call, or since the start.
  bool TakeStaleJudgement() { return mJudgementWentStale.exchange(false); }
  virtual void SetRenderPositionChangePending(bool pending) {
    mRenderPositionChangePending = pending;
  }
  virtual bool GetRenderPositionChangePending() const { return mRenderPositionChangePending; }

  virtual void SetPunchTimes(long long in, long long out);
  virtual void SetCanPunchIn(bool canPunchIn) { mCanPunchIn = canPunchIn; }
  virtual bool CanPunchIn() const { return mCanPunchIn; }

  // As WriteToCommandQueue, for a change that must not be lost to a full queue.
  void QueueCommand(const boost::function<void()>& command) { mCommandQueue.Append(command); }
  // Whether a command is waiting or running.
  bool HasUnfinishedCommands() const { return !mCommandQueue.IsEmpty() || mDispatchDepth > 0; }
  void GetCommandQueueSizeInfo(long& capacity, long& count) const;

 protected:
  virtual void SetPlayableState(unsigned long state);
  virtual void SetPlayableState(unsigned long set, unsigned long clear);

  // Whether any of `bits` is set.
  bool Has(std::uint32_t bits) const { return (mState & bits) != 0; }

  // Start, but the queued commands stay.
  void EnterPlayingState();

  // MainThread::CallFunction, for raising a signal. From inside a command the call waits until the
  // dispatch is over: a slot may wait for a thread that needs the dispatch lock.
  void CallOnMainThread(const boost::function<void()>& call);

  // DispatchCommandQueue for the device thread: skips its turn while another thread dispatches.
  void DispatchOnDeviceThread();
  // Whether the caller is inside a command that the device thread is running.
  bool IsInsideDeviceCommand() const;

  ScrubRequest LoadCurrentScrubRequest();
  void StoreCurrentScrubRequest(const ScrubRequest& request);

  // Atomic: any thread.
  std::atomic<std::uint32_t> mState{kStopped};
  std::atomic<long long> mActualStartTime{0};
  std::atomic<long long> mStartTime{0};
  std::atomic<long long> mEndTime{kDefaultEndTime};
  std::atomic<long long> mLoopBackTime{0};
  std::atomic<long long> mPosition{0};
  std::atomic<long long> mRenderPosition{0};
  std::atomic<long long> mLastRenderPosition{0};
  std::atomic<long long> mScrubPosition{0};
  std::atomic<long long> mSelectionStart{0};
  std::atomic<long long> mSelectionEnd{0};
  std::atomic<long long> mPunchInTime{0};
  std::atomic<long long> mPunchOutTime{0};
  std::atomic<float> mSpeed{1.0F};
  std::atomic<float> mPreviousSpeed{1.0F};
  std::atomic<bool> mRenderPositionChangePending{false};
  std::atomic<long long> mSamplesPlayed{0};  // Written by the device thread alone.
  // Written by the device thread alone.
  std::atomic<unsigned> mWraps{0};
  std::atomic<unsigned> mHaltsAtEnd{0};
  std::atomic<unsigned> mHaltsAtLoopBack{0};
  std::atomic<bool> mJudgementWentStale{false};  // Taken by the player's loop.
  std::atomic<bool> mCanPunchIn{false};

  CommandQueue mCommandQueue;
  // From the player to the audio render path.
  SingleReaderSingleWriterQueue<ScrubRequest> mScrubRequestQueue{1};

 private:
  static constexpr long long kDefaultEndTime = 60LL * 60 * 60 * 44100;

  template <class Dispose>
  bool RunCommands(const Dispose& dispose);
  void BeginScrubAtPosition();

  // Under the dispatch lock.
  std::vector<CommandQueue::Command> mHeldCalls;

  // Written under the dispatch lock, read by any thread.
  std::atomic<orvcore::threads::ThreadID> mDispatchingThread{0};
  std::atomic<int> mDispatchDepth{0};
  std::atomic<orvcore::threads::ThreadID> mDispatchingDeviceThread{0};

  // The render path advances it while the player reads it: atomic, field by field.
  ScrubRequest mCurrentScrubRequest{0, 0, 0, 0, 0.0F, true};
};

}  // namespace orvplayer
