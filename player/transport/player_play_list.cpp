// Play lists. Each stream keeps its own copy, in its own time scale, and follows it by itself.
#include <orvplayer/player/transport/player.h>

#include <algorithm>

#include "player/transport/keep_alive.h"

namespace orvplayer {
namespace {

bool Contains(const PlayListRegion& region, long long position) {
  return region.mStart <= position && position <= region.mEnd;
}

// Has `list` start in the region at `index`: at `position` if that lies in it, else at its start.
// Returns where that is.
long long StartListAt(PlayListData& list, std::size_t index, long long position) {
  const PlayListRegion& region = list.mRegions[index];
  if (!Contains(region, position)) position = region.mStart;
  list.mCurrentRegion = static_cast<std::int32_t>(index);
  list.mRegionOffset = LimitTime(position) - LimitTime(region.mStart);
  return position;
}

// The region that play comes to first from `index` and that holds `position`. Failing that, the
// first in the list that holds it, a region that play has left behind; `index` when none does.
std::size_t FindRegionHolding(const PlayListData& list, std::size_t index, long long position,
                              bool looping) {
  for (std::size_t region = index, steps = 0;
       region < list.mRegions.size() && steps < list.mRegions.size();
       region = list.GetNextIndex(region, looping), ++steps) {
    if (Contains(list.mRegions[region], position)) return region;
  }
  const auto holding = std::ranges::find_if(
      list.mRegions, [&](const PlayListRegion& region) { return Contains(region, position); });
  return holding == list.mRegions.end() ? index
                                        : static_cast<std::size_t>(holding - list.mRegions.begin());
}

// Whether play at `position` has gone on past the end of every region of `list`, which then holds
// nothing more for it to hear. Regions may lie anywhere in the media, in any order.
bool HasRunPastEnd(const PlayListData& list, long long position, bool forward, bool looping) {
  const auto byEnd = [](const PlayListRegion& region) { return region.mEnd; };
  return forward && !looping && position > std::ranges::max(list.mRegions, {}, byEnd).mEnd;
}

// Has `list` in the last pass of its last region, where play that ran on past its end has it.
void PlaceAtEnd(PlayListData& list) {
  PlayListRegion& last = list.mRegions.back();
  last.mLoopsPlayed = std::max<std::int32_t>(0, last.mLoopCount - 1);
  list.mCurrentRegion = static_cast<std::int32_t>(list.mRegions.size() - 1);
  list.mRegionOffset = LimitTime(last.mEnd) - LimitTime(last.mStart);
}

// The region of a new list in which play goes on, when it was at `position` in region `index`.
std::size_t ChooseRegion(const PlayListData& list, unsigned long long index, long long position,
                         bool looping) {
  const std::size_t current = list.LimitIndex(static_cast<long long>(index));
  const PlayListRegion& region = list.mRegions[current];
  if (Contains(region, position) && region.mLoopsPlayed < region.mLoopCount) return current;
  return list.LimitIndex(static_cast<long long>(list.GetNextIndex(current, looping)));
}

}  // namespace

bool Player::HasPlayList() const {
  const auto master = GetMasterPlaybackStream();
  return master && master->HasPlayListRegions();
}

bool Player::PlayListHolds(long long position) const {
  const PlayListData list = GetPlayListData();
  return std::ranges::any_of(
      list.mRegions, [&](const PlayListRegion& region) { return Contains(region, position); });
}

// Whether the audio, which runs ahead of the clock, has no further pass or region to go on to.
bool Player::IsRenderingEndOfPlayList() const {
  if (!HasPlayList() || IsLooping()) return false;
  const auto master = GetMasterPlaybackStream();
  const PlayListRegion rendered = LoadLiveRegion(*master->GetCurrentPlayListRegion());
  return rendered.mId + 1 == std::ssize(GetPlayListData().mRegions) && !rendered.HasPassesLeft();
}

PlayListData Player::GetPlayListData() const {
  const auto master = GetMasterPlaybackStream();
  return master ? master->CopyPlayListData() : PlayListData();
}

void Player::SetPlayListData(const PlayListData& data) {
  const auto master = GetMasterPlaybackStream();
  if (!master) return;
  KeepAlive self(this);
  // Play goes on as it was until the take ends: a restart would end the take, and the audio of a
  // stream takes a new list up only as it starts.
  if (StopWouldEndTake()) {
    mPlayListAfterTake.Set(data);
    return;
  }
  if (!IsUnderWay() || data.mRegions.empty()) {
    // The audio may have crossed a seam of the old list that the clock now never will.
    const bool stopped = HasPlayList() && StopForRestart(false);
    SetStreamsPlayListData(data);
    if (stopped) Restart();
    return;
  }

  PlayListData list = data;
  const bool paused = IsPaused();
  paused ? PauseForRestart() : static_cast<void>(StopForRestart(true));
  const std::size_t index =
      ChooseRegion(list, master->GetCurrentPlayListItemIndex(), GetPosition(), IsLooping());
  const long long position = StartListAt(list, index, GetPosition());
  if (position != GetPosition()) MoveTo(position);
  SetStreamsPlayListData(list);
  if (!paused) Restart();
}

// A list given during a take. Play that the take carried past its end stays where it is, as it
// does when the list came before the take.
void Player::TakeUpPlayListAfterTake() {
  std::optional<PlayListData> list = mPlayListAfterTake.Set(std::nullopt);
  if (!list) return;
  if (list->mRegions.empty() || !IsUnderWay() ||
      !HasRunPastEnd(*list, GetPosition(), GetSpeed() > 0, IsLooping())) {
    SetPlayListData(*list);
    return;
  }
  PlaceAtEnd(*list);
  SetStreamsPlayListData(*list);
  // As the list's last pass would have set it, had it been given before: a restart then finds play
  // past the end, where it stays.
  HandleDeferredEndTimeChange(list->mRegions.back().mEnd);
  mPlayListEndApplied = true;
}

// The same, for the stopped streams of a take that a restart ended: the restart places play in it.
void Player::TakeUpPlayListForRestart() {
  if (auto list = mPlayListAfterTake.Set(std::nullopt)) SetStreamsPlayListData(*list);
}

void Player::SetStreamsPlayListData(const PlayListData& data) {
  const long long masterScale = GetClock().GetTimeScale();
  ForEachStream([&](PlaybackStream& stream) {
    PlayListData scaled = data;
    scaled.Rescale(masterScale, stream.GetTimeScale());
    stream.SetPlayListData(scaled);
  });
}

void Player::ClearPlayListRegions() {
  mPlayListAfterTake.Set(std::nullopt);
  bool anyRegions = false;
  ForEachStream([&](PlaybackStream& stream) { anyRegions |= stream.HasPlayListRegions(); });
  if (!anyRegions) return;

  KeepAlive self(this);
  // During a take the streams drop the list as they play. A playing stream queues that for itself,
  // and it must be done before the player's loop moves or ends play by a list that is going.
  const bool inPlace = StopWouldEndTake();
  const bool stopped = !inPlace && (IsPlaying() || IsRestarting()) && StopForRestart(true);
  ForEachStream([inPlace](PlaybackStream& stream) {
    stream.ClearPlayListRegions();
    if (inPlace) stream.DispatchCommandQueue();
  });
  SetEndTime(GetMasterDuration());
  if (stopped) Restart();
  Raise(mPlayRegionsClearedSignal);
}

// Sets the range for a start, and on a restart has every stream go on where the clock stopped.
void Player::PreparePlayList(PlaybackStream& master) {
  PlayListData list = master.CopyPlayListData();
  if (list.mRegions.empty()) return;
  if (mRestartPending) {
    // A seek or a scrub of a paused player may have left the region.
    const std::size_t current =
        list.LimitIndex(static_cast<long long>(master.GetCurrentPlayListItemIndex()));
    const std::size_t index = FindRegionHolding(list, current, mPendingPosition, IsLooping());
    // As when play leaves a region, every region then has all its passes still to play.
    if (index != current) {
      for (PlayListRegion& region : list.mRegions) region.mLoopsPlayed = 0;
    }
    mPendingPosition = StartListAt(list, index, mPendingPosition);
  }
  SetStreamsPlayListData(list);
  ShareRegionAtClock(master);

  const PlayListRegion first = list.GetRegion(list.mCurrentRegion);
  if (!mRestartPending) SetStartTime(first.mStart);
  mPlayListEndApplied = list.mRegions.size() == 1 && first.mLoopCount == 1;
  SetEndTime(mPlayListEndApplied ? first.mEnd : master.GetDuration());
  SetStopAtEndTime(true);
}

// The other streams are timed by the master's clock, so they follow the region that it is in.
void Player::ShareRegionAtClock(PlaybackStream& master) {
  if (!master.HasPlayListRegions()) return;
  ForEachStream([&](PlaybackStream& stream) {
    if (&stream == &master) return;
    PlayListRegion region = master.GetRegionAtClock();
    region.Rescale(master.GetTimeScale(), stream.GetTimeScale());
    StoreLiveRegion(*stream.GetCurrentPlayListRegion(), region);
  });
}

// Only in the last pass of the last region can its end become the end time: an earlier region may
// lie beyond it.
void Player::EndWithPlayList(long long time) {
  if (mPlayListEndApplied || IsLooping() || TakeRunsOnPastTheEnd()) return;
  const auto master = GetMasterPlaybackStream();
  if (!master->HasPlayListRegions() || !master->IsClockInFinalPass()) return;
  const PlayListRegion last = master->GetRegionAtClock();
  if (time < last.mStart && last.mStart < last.mEnd) return;
  HandleDeferredEndTimeChange(last.mEnd);
  SetStopAtEndTime(true);
  mPlayListEndApplied = true;
}

}  // namespace orvplayer
