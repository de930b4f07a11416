// Keeps a window of frames ahead of the play head, in either direction, and hands them to one
// consumer without ever making it wait. T is AudioFrame* or VideoFrame*.
//
//   source --ProcessFrame--> window --GetFrameBuffer--> consumer
//      ^------ recycle queue <--'  purged once the consumer has left them behind
//
// The producer is the stream's worker loop; the consumer is the device thread for audio and the
// display thread for video. The setters run wherever the stream is changed. When the direction or
// the loop changes, the producer re-bases the window: it keeps the frames that still lie ahead. For
// a new loop it works that out while the consumer reads on, and locks the consumer out only to put
// the new order in.
//
// A speed of 0 counts as forward.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <orvplayer/export.h>
#include <orvplayer/pipeline/queues/frame_window.h>
#include <orvplayer/pipeline/sources/prefetch_source.h>
#include <orvplayer/pipeline/sync/single_reader_single_writer_queue.h>
#include <orvplayer/pipeline/sync/tried_lock.h>

namespace orvplayer {

template <class T>
class ORVPLAYER_API StreamPrefetchQueue : private boost::noncopyable {
 public:
  // A frame number and its buffer; {-1, null} when empty.
  using Slot = std::pair<long long, T>;

  // Takes the source over.
  explicit StreamPrefetchQueue(PrefetchSource<T>* source);

  // `frame` is the one being played. A change of direction reaches the source once the consumer has
  // looked a frame up and the producer has come round.
  virtual void SetSpeed(float speed, long long frame);
  // Empties the window and starts the source at `frame`, or a little before it with pre-pad on.
  virtual void Start(long long frame, long long step, bool looping, bool playing);
  virtual void SetStepSize(long long step) { mSource->SetStepSize(step); }
  // Stops the source. The frames stay in the window; Clear empties it.
  virtual void Stop();
  virtual void Clear();
  virtual ~StreamPrefetchQueue();

  // The producer

  // Produces at most one frame and returns its number, or -1.
  long long ProcessFrame();
  void DispatchRecycleBufferQueue();
  // Asks again for each failed frame that the consumer has missed that many times.
  void RetryFailedFrames(std::uint32_t misses);
  // Waits for a read that is under way. The recycle queue ends up empty either way.
  void RecycleAllBuffers(bool clearRecycleQueue);

  // The frames at or ahead of `frame` that the renderer has answered for, even with a failure, and
  // those that it has not.
  long long GetNumberOfFramesInQueue(long long frame) const;
  long long GetNumberOfRequestsOutstanding(long long frame) const;
  bool HasRequestsOutstanding() const;
  // Whether the loop has changed since the window last followed it: play may then reach frames
  // that were never asked for.
  bool IsLoopChangePending() const { return mLoop != GetLoop(); }

  // The consumer

  // Looks `frame` up and purges the frames left behind. The buffer may not be rendered yet. It
  // stays valid until the next lookup, or a restart: hold TryLockForReading to keep that off too.
  bool GetFrameBuffer(long long frame, T* out);
  // The plain lookup; or, with `purge`, gives up every frame up to `frame`, else the oldest. With
  // both, the frame is handed out and given up too.
  bool GetFrameBuffer(long long frame, T* out, bool purge);
  TriedLock<boost::recursive_mutex> TryLockForReading() { return TriedLock(mMutex); }

  // Searches of a table of GetSize() slots. Only rendered frames count.

  long Find(long long frame, Slot* table) const;
  bool IsBufferValidForFrame(Slot& slot, long long frame) const;
  // The frame furthest ahead in that direction of play.
  long long FindLastForwardFrame(Slot* table) const;
  long long FindLastReverseFrame(Slot* table) const;

  // Any thread

  bool HoldsRenderedFrame(long long frame) const;
  // Whether a frame at most `reach` frames beyond `frame` in the order of play, round the seam of
  // the loop or of a region that repeats, is rendered and still to be played.
  bool HoldsRenderedFrameAhead(long long frame, long long reach) const;

  // The region now playing, shared with the stream. Set it before the queue starts.
  void SetCurrentPlayListRegion(boost::shared_ptr<PlayListRegion> region);
  boost::shared_ptr<PlayListRegion> GetCurrentPlayListRegion() const;
  bool HasPlayListRegions() const { return mSource->HasPlayListRegions(); }
  const PlayListData& GetPlayListData() const { return mSource->GetPlayListData(); }
  void SetPlayListData(const PlayListData& data) { mSource->SetPlayListData(data); }
  void ClearPlayListRegions() { mSource->ClearPlayListRegions(); }

  void SetStartFrame(long long time, long long frame);
  void SetEndFrame(long long time, long long frame);
  void SetLoopBackFrame(long long time, long long frame);
  long long GetStartFrame() const { return mSource->GetStartFrame(); }
  long long GetEndFrame() const { return mSource->GetEndFrame(); }
  long long GetLoopBackFrame() const { return mSource->GetLoopBackFrame(); }
  void SetLooping(bool looping) { mSource->SetLooping(looping); }
  bool IsLooping() const { return mSource->IsLooping(); }
  long long GetSamplesPerFrame() const { return mSource->GetSamplesPerFrame(); }
  void SetPrefetchSourceDuration(long long duration) { mSource->SetDuration(duration); }
  PrefetchSource<T>* GetPrefetchSource() const { return mSource.get(); }

  void SetScrubbing(bool scrubbing);
  bool IsScrubbing() const { return mScrubbing; }
  void SetPlaying(bool playing);
  bool IsPlaying() const { return mPlaying; }
  float GetSpeed() const { return mSpeed; }
  float GetLastSpeed() const { return mLastSpeed; }
  long GetSize() const { return mSize; }

  // The oldest frame held, which is the next to be purged.
  long long GetFrameToFlush() const { return mFrameToFlush; }
  long long GetLastFrameRead() const { return mLastFrameRead; }
  // How far the consumer must be past a frame before it is purged.
  long long GetPurgeDistance() const { return mPurgeDistance; }
  void SetPurgeDistance(long long distance) { mPurgeDistance = LimitTime(distance); }
  void SetPrePadMedia(bool prePad) { mPrePadMedia = prePad; }

  // Set by a consumer that missed a frame; the worker loop then restarts the queue.
  void SetPrefetchBehind(long behind) { mPrefetchBehind = static_cast<std::int32_t>(behind); }
  long GetPrefetchBehind() const { return mPrefetchBehind; }
  // Set once the stream has seen the source ready.
  void SetReady(long ready) { mReady = ready == 1; }
  bool IsReady() const { return mReady; }

 protected:
  // For a consumer that holds TryLockForReading.

  // The buffer of `frame`, or null. Nothing is purged.
  T LookUp(long long frame);
  // Tells the queue that play has reached `frame`: the frames left behind are purged.
  void MoveOnTo(long long frame);
  // The region now playing, when a play list leads.
  std::optional<PlayListRegion> GetLeadingRegion() const;

 private:
  static constexpr long long kDefaultPurgeDistance = 3;

  // What decides the order of the frames when no play list does.
  struct Loop {
    long long mFirstFrame;
    long long mLastFrame;
    bool operator==(const Loop&) const = default;
  };

  // A new order for the window, worked out from the window as the consumer had left it.
  struct Rebasing {
    std::size_t mBegin;        // Where the consumer had left the window,
    long long mLastRead;       // and the frame that it had read last.
    std::vector<Slot> mKept;   // In the order of play.
    std::vector<Slot> mSpare;  // For the source to take back.
    long long mNext;           // Where the source goes on.
  };

  std::optional<Loop> GetLoop() const;
  // The first and the last frame of a pass that the play head repeats, by a loop or a region.
  std::optional<std::pair<long long, long long>> GetSeam() const;
  bool IsTurning() const { return (mSpeed < 0) != mReversed; }
  long long FrameOf(long long time) const;
  bool ReplaysFromWindow(const PlayListRegion& region) const;

  long long GetRoomBehind(long long frame) const;
  long long PrepareStart(long long frame);
  long long PrePad(long long frame);

  bool FollowChanges();
  bool ContinueWindowInOrder();
  void Rebase();
  void RebaseAroundConsumer();
  Rebasing PlanRebase() const;
  bool PutInPlaceUnlessReadOn(const Rebasing& plan);
  void PutInPlace(const Rebasing& plan);
  void GoOnAfter(const Rebasing& plan);
  bool MaySkipNextFrame() const;
  bool HoldsAnsweredFrame(long long frame) const;
  bool HoldsLoop() const;
  bool MakeRoom();
  long long AddNextFrame();

  // MoveOnTo, for a consumer whose read before `frame` was of `lastRead`.
  void MoveOnTo(long long frame, long long lastRead);
  bool IsOldestLeftBehind(long long frame, std::size_t place) const;
  void PurgeOldest();
  void ReleaseThrough(long long frame);
  bool LiesAhead(long long position, long long frame) const;
  long long FindLastFrame(const Slot* table, long long wrapFrame, long long direction) const;

  // Set by the constructor.
  const std::unique_ptr<PrefetchSource<T>> mSource;
  const std::int32_t mSize;

  // Shared by the producer and the consumer, without a lock.
  FrameWindow<T> mWindow;
  SingleReaderSingleWriterQueue<T> mRecycleQueue;

  // The consumer tries it for each read. Others take it only to turn or empty the window, to put a
  // new order into it, or to replace the region, never in steady play.
  mutable boost::recursive_mutex mMutex;
  boost::shared_ptr<PlayListRegion> mCurrentRegion;

  // The producer's.
  std::optional<Loop> mLoop;    // The loop that the window was filled for.
  long long mFrameAtStart = 0;  // Stands for the play head until the first lookup.
  bool mAwaitsFirstFrame = true;

  // Atomic: any thread.
  std::atomic<float> mLastSpeed{1.0F};
  std::atomic<float> mSpeed{1.0F};
  std::atomic<long long> mSpeedChangeFrame{0};
  std::atomic<bool> mReversed{false};      // The direction in which the window is ordered.
  std::atomic<bool> mSpeedChanged{false};  // The consumer has seen a change of direction.
  std::atomic<long long> mLastFrameRead{0};
  std::atomic<long long> mFrameToFlush{0};
  std::atomic<long long> mPurgeDistance{kDefaultPurgeDistance};
  std::atomic<bool> mRunning{false};
  std::atomic<bool> mPlaying{false};
  std::atomic<bool> mScrubbing{false};
  std::atomic<bool> mPrePadMedia{true};
  std::atomic<bool> mReady{false};
  std::atomic<std::int32_t> mPrefetchBehind{0};
};

extern template class StreamPrefetchQueue<AudioFrame*>;
extern template class StreamPrefetchQueue<VideoFrame*>;

}  // namespace orvplayer
