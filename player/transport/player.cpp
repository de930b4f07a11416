// The player's life, its streams and their signals.
#include <orvplayer/player/transport/player.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <orvcore/immortal.h>
#include <orvcore/utf16_string.h>
#include <orvplayer/pipeline/frames/memory_recycler.h>
#include <orvplayer/pipeline/sync/main_thread.h>

#include "player/transport/keep_alive.h"

namespace orvplayer {
namespace {

using orvcore::threads::ThreadPriority;

constexpr int kPlayerThreads = 4;

// What all players have in common.
class Runtime {
 public:
  void Add(const Player* player, const Lifeline<Player>& lifeline) {
    const std::lock_guard lock(mMutex);
    mPlayers.emplace(player, lifeline);
  }

  void Remove(const Player* player) {
    const std::lock_guard lock(mMutex);
    mPlayers.erase(player);
  }

  std::map<const Player*, Lifeline<Player>> GetPlayers() {
    const std::lock_guard lock(mMutex);
    return mPlayers;
  }

  // Runs the loops of every stream and every player.
  Guarded<boost::shared_ptr<orvcore::threads::AsyncThreadedExecutor>> mExecutor;
  Guarded<boost::shared_ptr<orvcore::threads::AsyncEventLoopAdaptor>> mPlayerMainThread;

 private:
  boost::mutex mMutex;
  std::map<const Player*, Lifeline<Player>> mPlayers;
};

Runtime& GetRuntime() {
  static const orvcore::Immortal<Runtime> runtime;
  return *runtime;
}

}  // namespace

std::atomic<double> Player::sScrubFrameDuration{1.0 / kDefaultScrubbingFrameRate};

void Player::Initialize() {
  Runtime& runtime = GetRuntime();
  if (!GetExecutor()) {
    runtime.mExecutor.Set(orvcore::threads::CreateAsyncThreadedExecutor(
        "orvplayer::PlayerThreadQueue", kPlayerThreads, ThreadPriority::kNormal, {}, {}));
  }
  runtime.mPlayerMainThread.Set(orvcore::threads::AdaptCurrentEventLoopAsExecutor(true));
  MainThread::Initialize(runtime.mPlayerMainThread.Get());
}

void Player::Terminate() {
  Runtime& runtime = GetRuntime();
  // Without an executor no player can start, not even from a slot of the stops below.
  const auto executor = runtime.mExecutor.Set(nullptr);
  for (const auto& [address, lifeline] : runtime.GetPlayers()) {
    if (const auto player = lifeline.Hold()) {
      player->StopSynchronous(true, false);
      if (player->IsScrubbing()) player->EndScrubbing();
    }
  }
  if (executor) {
    executor->Flush();
    executor->Stop();
  }
  MainThread::Terminate();
  runtime.mPlayerMainThread.Set(nullptr);
}

boost::shared_ptr<orvcore::threads::AsyncThreadedExecutor> Player::GetExecutor() {
  return GetRuntime().mExecutor.Get();
}

// Runs later, even when the caller is the main thread.
void Player::PostToMainThread(const boost::function<void()>& call) {
  if (const auto mainThread = GetRuntime().mPlayerMainThread.Get()) mainThread->CallAsync(call, 0);
}

boost::intrusive_ptr<Player> Player::Create() {
  MemoryRecycler::PurgeBytes(0);
  return new Player();
}

Player::Player()
    : mDisplayExecutor(orvcore::threads::CreateAsyncThreadedExecutor(
          "orvplayer::PlayerDisplayThreadQueue", 1, ThreadPriority::kHigh, {}, {})),
      mStreams(std::make_shared<const Streams>()),
      mAbortPlaybackConnections(mLifeline.Bind(&Player::OnAbortPlayback)) {
  Playable::SetCommandQueueDescription(orvcore::utility::AsciiToUTF16("Player Position Updates"));
  SetScrubbingFrameRate(kDefaultScrubbingFrameRate);
  GetRuntime().Add(this, mLifeline);
}

// The player's loop holds a reference, so it is over by now. The streams' loops may not be.
Player::~Player() {
  mLifeline.Cut();
  SetDisplayCallbacksEnabled(false);
  mDisplayExecutor->Stop();

  if (Has(kPlaying | kStartPending | kScrubbing)) {
    ForEachStream([](PlaybackStream& stream) { stream.Stop(true); });
    // This may be one of those loops, or the renderer's thread that they are waiting for.
    MainThread::CallFunction([streams = mStreams.Get(), loops = mStreamLoops] {
      for (const StreamPtr& stream : *streams) stream->StopSynchronous();
      loops.Wait();
    });
  }
  GetRuntime().Remove(this);
  MemoryRecycler::PurgeBytes(0);
}

// Signals

void Player::OnMainThread(const boost::function<void(Player&)>& call) {
  CallOnMainThread([lifeline = mLifeline, call] {
    if (const auto player = lifeline.Hold()) call(*player);
  });
}

void Player::Raise(Signal<>& signal) {
  OnMainThread([&signal](Player& player) { signal(&player); });
}

void Player::Activate() {
  KeepAlive self(this);
  ForEachStream([](PlaybackStream& stream) { stream.Activate(); });
  Raise(mActivatedSignal);
}

void Player::Deactivate() {
  KeepAlive self(this);
  EnableDisplayCallbacks(false);
  SetInputMonitoring(false);
  mInputMonitoringBeforeScrub = false;
  StopSynchronous(true, true);
  if (IsScrubbing()) EndScrubbing();
  ForEachStream([](PlaybackStream& stream) { stream.Deactivate(); });
  Raise(mDeactivatedSignal);
}

// The streams

boost::intrusive_ptr<PlaybackStream> Player::GetMasterPlaybackStream() const {
  return mMasterStream.Get();
}

boost::intrusive_ptr<VideoPlaybackStream> Player::GetVideoPlaybackStream() const {
  return mVideoStream.Get();
}

unsigned long long Player::GetNumPlaybackStreams() const { return mStreams.Get()->size(); }

boost::intrusive_ptr<PlaybackStream> Player::GetPlaybackStream(unsigned long long index) const {
  const auto streams = mStreams.Get();
  return index < streams->size() ? (*streams)[index] : nullptr;
}

long long Player::GetMasterDuration() const {
  const auto master = GetMasterPlaybackStream();
  return master ? master->GetDuration() : Playable::GetEndTime();
}

long long Player::ToStreamTime(long long time, const PlaybackStream& stream) const {
  const auto master = GetMasterPlaybackStream();
  return master ? RescaleTime(time, master->GetTimeScale(), stream.GetTimeScale()) : time;
}

// An end rounds up, so that a stream of a coarser time scale still plays the frame in which the
// range ends, and can tell one that begins at the end, which never plays.
long long Player::ToStreamTime(long long time, const PlaybackStream& stream, bool end) const {
  const auto master = GetMasterPlaybackStream();
  if (!master || !end) return ToStreamTime(time, stream);
  return RescaleEndTime(time, master->GetTimeScale(), stream.GetTimeScale());
}

// Stops a player that is under way, so the streams change while none of them runs. When a slot of
// that stop starts the player again, the start is put off, by a hidden stop and restart, until the
// change is made.
void Player::ChangeStreams(const boost::function<void()>& change) {
  KeepAlive self(this);
  if (IsUnderWay()) StopSynchronous(true, true);
  const bool putOff = IsUnderWay() && StopForRestart(true);
  change();
  if (putOff) Restart();
}

void Player::SetMasterPlaybackStream(boost::intrusive_ptr<PlaybackStream> stream) {
  if (!stream) return;
  const auto connect = [this](auto& signal, auto handler) {
    mMasterConnections.emplace_back(signal.connect(mLifeline.Bind(handler)));
  };
  ChangeStreams([&] {
    mMasterStream.Set(stream);
    mMasterConnections.clear();
    connect(stream->GetStartedSignal(), &Player::OnMasterStreamStarted);
    connect(stream->GetStoppedSignal(), &Player::OnMasterStreamStopped);
    connect(stream->GetStreamDurationChangedSignal(), &Player::OnMasterStreamDurationChanged);
    connect(stream->GetStreamEndTimeChangedSignal(), &Player::OnMasterStreamEndTimeChanged);
    AppendStream(stream);
  });
}

void Player::AddPlaybackStream(boost::intrusive_ptr<PlaybackStream> stream) {
  ChangeStreams([&] { AppendStream(stream); });
}

void Player::AppendStream(const StreamPtr& stream) {
  if (!stream) return;
  Streams streams = *mStreams.Get();
  streams.push_back(stream);
  mStreams.Set(std::make_shared<const Streams>(std::move(streams)));
  ConnectStream(*stream);

  stream->SetLooping(IsLooping());
  stream->SetSpeed(GetSpeed());
  stream->SetStartTime(ToStreamTime(GetStartTime(), *stream));
  stream->SetEndTime(ToStreamTime(GetEndTime(), *stream, true));
  stream->SetLoopBackTime(ToStreamTime(GetLoopBackTime(), *stream));
}

void Player::RemovePlaybackStream(boost::intrusive_ptr<PlaybackStream> stream) {
  ChangeStreams([&] { EraseStream(stream); });
}

void Player::EraseStream(const StreamPtr& stream) {
  Streams streams = *mStreams.Get();
  const auto found = std::find(streams.begin(), streams.end(), stream);
  if (found == streams.end()) return;
  streams.erase(found);
  mStreams.Set(std::make_shared<const Streams>(std::move(streams)));
  if (stream->IsScrubbing()) {
    stream->StopScrubbing();
    stream->StopSynchronous();
  }

  mAbortPlaybackConnections.Disconnect(stream);
  mStreamReadyConnections.clear();
  mMediaChangedConnections.clear();
  ForEachStream([this](PlaybackStream& remaining) { ConnectStream(remaining); });
  MainThread::Flush();
}

void Player::ConnectStream(PlaybackStream& stream) {
  mStreamReadyConnections.emplace_back(
      stream.GetStreamReadySignal().connect(mLifeline.Bind(&Player::OnStreamReady)));
  mMediaChangedConnections.emplace_back(
      stream.GetMediaChangedSignal().connect(mLifeline.Bind(&Player::OnStreamMediaChanged)));
  mAbortPlaybackConnections.Connect(&stream, stream.GetAbortPlaybackSignal());
}

void Player::SetVideoPlaybackStream(boost::intrusive_ptr<VideoPlaybackStream> stream) {
  KeepAlive self(this);
  const std::lock_guard lock(mVideoStreamMutex);
  AwaitFrameRequest();
  ChangeStreams([&] {
    EraseStream(GetVideoPlaybackStream());
    mVideoStream.Set(stream);
    if (stream) AddPlaybackStream(stream);
  });
}

// What the streams report

void Player::OnAbortPlayback(StreamPtr /*stream*/, long status) {
  const auto callback = mErrorCallback.Get();
  if (!callback || !IsUnderWay()) return;
  // The flush delivers this run's other failures now, while they find the player stopped; later
  // they would stop the retry that the callback may start.
  StopSynchronous(true, true);
  callback(status);
}

void Player::OnStreamMediaChanged(StreamPtr /*stream*/) {
  if (!IsPaused()) {
    Pause();
    Unpause();
  } else if (IsStartPending()) {
    StopForRestart(false);
    Restart();
  }
}

void Player::AdjustRangesOnMasterStreamDurationChanged(bool adjust) {
  mAdjustRangesOnMasterStreamDurationChanged = adjust;
}

void Player::OnMasterStreamDurationChanged(StreamPtr stream, long long oldDuration,
                                           long long newDuration) {
  if (!mAdjustRangesOnMasterStreamDurationChanged) return;
  if (IsPaused()) {
    FitPausedRangeToDuration(newDuration);
    return;
  }
  if (IsRecording() || !IsPlaying() || newDuration == oldDuration) return;

  const bool pastTheEnd = GetPosition() > newDuration;
  if (GetEndTime() == oldDuration) {
    if (GetStartTime() > newDuration) SetStartTime(0);
    SetEndTime(newDuration);
    if (!pastTheEnd) return;
    // A stop drops the changes that are still queued.
    ApplyQueuedChanges();
    StopSynchronous(true, true);
    SetPosition(GetStartTime());
  } else if (stream->HonorLoopOnContentDuration()) {
    if (pastTheEnd) SetPosition(0);
    SetEndTime(newDuration);
  }
}

void Player::FitPausedRangeToDuration(long long duration) {
  const long long end = GetEndTime();
  const bool pastTheEnd = GetPosition() > end;
  if (end > duration || mRangeIsWholeMedia) SetEndTime(duration);
  if (GetLoopBackTime() > duration) SetLoopBackTime(0);
  if (GetStartTime() > duration) SetStartTime(0);
  if (pastTheEnd && !IsRecording()) SetPosition(0);
}

// While a change is on its way to the stream, the stream's end time is older than the player's.
void Player::OnMasterStreamEndTimeChanged(StreamPtr stream) {
  if (GetNumPlaybackStreams() != 1 || stream != GetMasterPlaybackStream()) return;
  const std::lock_guard lock(mCommandQueue.GetDispatchMutex());
  if (!stream->HasUnfinishedCommands()) Playable::SetEndTime(stream->GetEndTime());
}

}  // namespace orvplayer
