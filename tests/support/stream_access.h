// Reaches the protected steps of any stream's worker loop, so that a test can drive them itself.
#pragma once

#include <orvplayer/pipeline/streams/playback_stream_template.h>

namespace orvtest {

template <class T>
class StreamAccess : orvplayer::PlaybackStreamTemplate<T> {
 public:
  using Stream = orvplayer::PlaybackStreamTemplate<T>;

  static void PreRollOf(Stream& stream) { (stream.*&StreamAccess::PreRollQueues)(); }
  static auto RefillOf(Stream& stream) { return (stream.*&StreamAccess::RunRefillPass)(); }
  static bool PauseWaitingOf(const Stream& stream) {
    return (stream.*&StreamAccess::IsPauseWaiting)();
  }
  static orvplayer::PrefetchQueue<T>& QueueOf(Stream& stream) {
    return *(stream.*&StreamAccess::GetQueue)(0);
  }
};

// Pre-rolls a stream that has had StartPending and PreRollMedia, on this thread.
template <class T>
void RunPreRoll(orvplayer::PlaybackStreamTemplate<T>& stream) {
  StreamAccess<T>::PreRollOf(stream);
}

// One refill pass on this thread. It takes turns with a worker loop that has finished its pre-roll.
template <class T>
auto RunRefillPass(orvplayer::PlaybackStreamTemplate<T>& stream) {
  return StreamAccess<T>::RefillOf(stream);
}

// Whether a pause is waiting for the refill pass under way.
template <class T>
bool IsPauseWaiting(const orvplayer::PlaybackStreamTemplate<T>& stream) {
  return StreamAccess<T>::PauseWaitingOf(stream);
}

template <class T>
orvplayer::PrefetchQueue<T>& FirstQueue(orvplayer::PlaybackStreamTemplate<T>& stream) {
  return StreamAccess<T>::QueueOf(stream);
}

}  // namespace orvtest
