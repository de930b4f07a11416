/*
 * Controls playback, scrubbing, the play range and recording of an audio stream, while the device
 * thread renders its blocks. Init wraps each source in a queue of its own, and the transport calls
 * then set the position, region and gain that rendering goes on from. mRenderLock guards that
 * state: a block that finds it taken gives up and returns 0 samples, so a long hold costs audio.
 * mInputMutex guards the input source that recorded samples are handed to.
 */
#include <orvplayer/pipeline/streams/audio_playback_stream.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include <orvcore/utf16_string.h>
#include <orvcore/wake_event.h>

namespace orvplayer {
namespace {

using orvmediatypes::AudioFormat;

constexpr unsigned long kDefaultChannels = 2;
constexpr unsigned long kDefaultSampleRate = 44100;

// A queue keeps its source's channel layout but runs at the stream's rate. A null source, one that
// is not an AudioPrefetchSource or one with an empty layout gets the stream's whole format.
AudioFormat FormatOfSource(const PrefetchSource<AudioFrame*>* source, const AudioFormat& stream) {
  const auto* audio = dynamic_cast<const AudioPrefetchSource*>(source);
  if (!audio || audio->GetChannelLayout().empty()) return stream;
  return AudioFormat::CreateAudioFormat(audio->GetChannelLayout(),
                                        static_cast<unsigned long>(stream.GetSampleRate()));
}

}  // namespace

AudioPlaybackStream::AudioPlaybackStream(const AudioFormat& format)
    : mAudioFormat(format), mAudioOutputFormat(format), mRenderRegion(GetCurrentPlayListRegion()) {}

AudioPlaybackStream::AudioPlaybackStream()
    : AudioPlaybackStream(
          AudioFormat::CreateDefaultAudioFormat(kDefaultChannels, kDefaultSampleRate)) {}

AudioPlaybackStream::AudioPlaybackStream(long long timeScale, long long sampleSize,
                                         const PrefetchSourceVector<AudioFrame*>& sources,
                                         long long duration, long channels, bool flag)
    : AudioPlaybackStream(timeScale, sampleSize, sources, duration,
                          orvmediatypes::CreateDefaultChannelLayout(
                              static_cast<std::size_t>(std::max(channels, 0L))),
                          flag) {}

AudioPlaybackStream::AudioPlaybackStream(long long timeScale, long long sampleSize,
                                         const PrefetchSourceVector<AudioFrame*>& sources,
                                         long long duration,
                                         const orvmediatypes::AudioChannelLayout& layout,
                                         bool /*unused*/)
    : AudioPlaybackStream(
          AudioFormat::CreateAudioFormat(layout, static_cast<std::uint32_t>(timeScale))) {
  AudioPlaybackStream::Init(timeScale, sampleSize, sources, duration);
}

AudioPlaybackStream::~AudioPlaybackStream() = default;

void AudioPlaybackStream::Init(long long timeScale, long long sampleSize,
                               const PrefetchSourceVector<AudioFrame*>& sources,
                               long long duration) {
  SetPrefetchCorrection(true);
  SetCommandQueueDescription(orvcore::utility::AsciiToUTF16("Deferred Rendering Position Updates"));
  Init(timeScale, sampleSize, duration);
  mSilenceBuffer =
      std::make_unique<ScopedAudioBuffer>(kSamplesPerAudioFrame, mAudioFormat.GetChannelCount());
  for (PrefetchSource<AudioFrame*>* source : sources) {
    auto queue = std::make_unique<AudioStreamPrefetchQueue>(
        source, FormatOfSource(source, mAudioFormat), duration, /*shared=*/true);
    queue->SetEndTime(GetEndTime());
    // GetAudioQueue casts without a check, so each queue added must wrap an
    // AudioStreamPrefetchQueue, as here.
    AddQueue(std::make_unique<PrefetchQueue<AudioFrame*>>(queue.release()));
  }
  // Atomics can be neither copied nor moved, so this vector cannot grow along with the queues: it
  // is built once their number is known.
  mInitialDelays = std::vector<std::atomic<long long>>(mQueues.size());
  SetPrePadMedia(true);
}

// Init builds every queue of this stream.
AudioStreamPrefetchQueue* AudioPlaybackStream::GetAudioQueue(long index) const {
  const PrefetchQueue<AudioFrame*>* const queue = GetQueue(index);
  return queue ? static_cast<AudioStreamPrefetchQueue*>(queue->GetQueue().get()) : nullptr;
}

// Transport

void AudioPlaybackStream::PreRollMedia() {
  if (HasPlayListRegions()) {
    const PlayListData list = CopyPlayListData();
    StoreLiveRegion(*GetCurrentPlayListRegion(), list.GetRegion(list.mCurrentRegion));
  }
  PlaybackStream::PreRollMedia();
  // Only a take begins the file: a restart after one would begin it anew over the take.
  if (const auto input = GetAudioInputSource(); input && IsRecordPending()) input->Start();
}

void AudioPlaybackStream::Start() {
  {
    // Held just while the render state is set, and let go before the base Start. A device block
    // that comes meanwhile returns 0 instead of reading half of the new state.
    const std::lock_guard lock(mRenderLock);
    mRenderPosition = GetPosition();
    mAdvanceCarry = {};
    mPlayedTo.reset();
    mJumpPending = mContinuesAtStart.exchange(false);
    // With both gains equal, the first block is scaled evenly instead of ramped from the gain of
    // earlier play.
    mLastGain = mGain;
    mRenderPlayListData = CopyPlayListData();
    mRenderRegionIndex = mRenderPlayListData.LimitIndex(mRenderPlayListData.mCurrentRegion);
    mRenderPlayListEnded = false;
    mRenderFollowsPlayList = !mRenderPlayListData.mRegions.empty();
    if (mRenderFollowsPlayList) PublishRenderRegion();
  }
  PlaybackStreamTemplate::Start();
}

void AudioPlaybackStream::Pause() {
  // Waits for a block that is being rendered to finish, so the pause cannot fall in the middle of
  // its move of the render position.
  const std::lock_guard lock(mRenderLock);
  PlaybackStreamTemplate::Pause();
}

void AudioPlaybackStream::Unpause() {
  const std::lock_guard lock(mRenderLock);
  // Play goes on from the clock, so no judgement of the render position before the pause stands.
  mRenderPosition = GetPosition();
  mJudgementWentStale = false;
  PlaybackStreamTemplate::Unpause();
}

void AudioPlaybackStream::ResetPrefetch(long milliseconds) {
  constexpr std::chrono::milliseconds kPollInterval(1);
  constexpr long long kMillisecondsPerSecond = 1000;
  // Taken before the base reset, so that `milliseconds` covers both: with 50, a reset that takes
  // 30 leaves 20 for the wait.
  const unsigned long long began = CurrentTick();
  PlaybackStreamTemplate::ResetPrefetch(milliseconds);

  // Play that resumed before the first frame had been rendered would skip what it missed.
  PrefetchQueue<AudioFrame*>* const queue = GetQueue(0);
  if (!queue || !IsPaused()) return;
  const long long frame = GetCurrentPrefetchFrame(queue);
  orvcore::threads::WakeEvent sleeper;
  // Ends at whichever comes first: the frame is rendered, the queue has no requests outstanding
  // that could bring it, or the time is up. The caller is not told which.
  while (!queue->GetQueue()->HoldsRenderedFrame(frame) &&
         queue->GetQueue()->HasRequestsOutstanding() &&
         SecondsToTime(SecondsSince(began), kMillisecondsPerSecond) < milliseconds) {
    sleeper.WaitFor(kPollInterval);
  }
}

void AudioPlaybackStream::StopSynchronous() {
  PlaybackStream::StopSynchronous();
  // An input that a take's end has stopped only finishes the work that is still waiting.
  if (const auto input = GetAudioInputSource()) input->Stop(true);
  DispatchCommandQueue();
  ResetCommandQueue();
}

// Scrubbing

void AudioPlaybackStream::StartScrubbing() {
  const std::lock_guard lock(mRenderLock);
  ForgetScrubProgress();
  mLastGain = mGain;
  PlaybackStreamTemplate::StartScrubbing();
}

void AudioPlaybackStream::StopScrubbing() {
  const std::lock_guard lock(mRenderLock);
  ForgetScrubProgress();
  // Without a scrub the render position must stay: it runs ahead of the clock, so taking the
  // clock's position would play samples again.
  if (IsScrubbing()) {
    // Play goes on from the play head, away from the window being heard.
    mRenderPosition = GetPosition();
    mJumpPending = true;
    // A window that was never played must not open the next scrub.
    for (ScrubRequest unplayed{}; ReadScrubRequest(unplayed);) {
    }
  }
  PlaybackStreamTemplate::StopScrubbing();
}

// ReportScrubPosition holds positions back until the samples counted reach the output latency.
// With a latency of 1000 and blocks of 512, the second block makes 1024 and reports the first
// position. Leftovers of an earlier scrub would report a position that is no longer heard.
void AudioPlaybackStream::ForgetScrubProgress() {
  mSamplesRendered = 0;
  mRenderPositions.Clear();
}

void AudioPlaybackStream::SetScrubRequestQueueSize(long size) {
  const std::lock_guard lock(mRenderLock);
  Playable::SetScrubRequestQueueSize(size);
}

// The play range and the play list

void AudioPlaybackStream::SetEndTime(long long time) {
  for (long index = 0; auto* queue = GetAudioQueue(index); ++index) queue->SetEndTime(time);
  PlaybackStreamTemplate::SetEndTime(time);
}

void AudioPlaybackStream::SetLoopBackTime(long long time) {
  PlaybackStreamTemplate::SetLoopBackTime(time);
  for (long index = 0; auto* queue = GetAudioQueue(index); ++index) queue->SetLoopBackTime(time);
}

void AudioPlaybackStream::SetCurrentPlayListRegion(boost::shared_ptr<PlayListRegion> region) {
  const std::lock_guard lock(mRenderLock);
  PlaybackStreamTemplate::SetCurrentPlayListRegion(std::move(region));
  // The argument has been moved from, so the region is read back from the base. The device thread
  // writes through mRenderRegion, which the lock keeps in place during a block.
  mRenderRegion = GetCurrentPlayListRegion();
}

void AudioPlaybackStream::ClearPlayListRegionsInternal() {
  mRenderFollowsPlayList = false;
  PlaybackStreamTemplate::ClearPlayListRegionsInternal();
}

// Prefetching

void AudioPlaybackStream::SetPrePadMedia(bool prePad) {
  for (const auto& queue : mQueues) queue->SetPrePadMedia(prePad);
  PlaybackStream::SetPrePadMedia(prePad);
}

void AudioPlaybackStream::SetInitialDelay(long queue, long long delay) {
  // There is one delay per queue, so the queue check doubles as the bounds check. A delay for an
  // unknown queue is dropped, and reads back as 0.
  if (GetQueue(queue)) mInitialDelays[static_cast<std::size_t>(queue)] = delay;
}

long long AudioPlaybackStream::GetInitialDelay(long queue) const {
  return GetQueue(queue) ? mInitialDelays[static_cast<std::size_t>(queue)].load() : 0;
}

// While audio rolls, a queue must serve the render position. The clock trails it, and across a seam
// lies in another part of the media altogether.
long long AudioPlaybackStream::GetCurrentPrefetchFrame(PrefetchQueue<AudioFrame*>* queue) {
  const auto found = std::find_if(mQueues.begin(), mQueues.end(),
                                  [&](const auto& each) { return each.get() == queue; });
  if (found == mQueues.end()) return 0;
  const bool rolling = Has(kPlaying) && !Has(kPaused | kScrubbing);
  long long position = rolling ? GetCurrentRenderPosition() : GetPosition();
  // A delay of 0 or less is ignored. A positive one looks ahead, with wrapping switched on whether
  // or not the stream loops.
  if (const long long delay = GetInitialDelay(static_cast<long>(found - mQueues.begin()));
      delay > 0) {
    position = WrapPosition(position, delay, true, mLoopBackTime, mEndTime, GetSpeed());
  }
  return queue->FrameFromTime(position, GetSampleSize());
}

// Routing

void AudioPlaybackStream::SetExtraDeviceChannelOutput(const std::set<long>& channels, bool notify) {
  mExtraDeviceChannels.Set(channels);
  if (notify) mAudioDeviceRoutingChangedSignal(this);
}

// Recording

void AudioPlaybackStream::SetAudioInputSource(boost::intrusive_ptr<AudioInputSource> source) {
  // Declared before the lock, and so destroyed after its release: if this is the last reference,
  // the old source is not torn down under the mutex.
  boost::intrusive_ptr<AudioInputSource> old;
  const std::lock_guard lock(mInputMutex);
  // Set before the move empties `source`. PutAudioData goes through this plain pointer, while
  // mInputSource holds the reference.
  mBorrowedInputSource = source.get();
  old = mInputSource.Set(std::move(source));
}

bool AudioPlaybackStream::PutAudioData(long long position, long long count, float** channels) {
  // While a source is being swapped this fails at once rather than wait. The pointer is looked at
  // only with the lock held, so it cannot be replaced during the call.
  const TriedLock lock(mInputMutex);
  return lock && mBorrowedInputSource && IsRecording() &&
         mBorrowedInputSource->PutAudioData(position, count, channels);
}

// The take before has stopped the input that the pre-roll started. Recording comes first, so that
// input which comes while the file begins the take is in it: the device has dropped what came
// before.
void AudioPlaybackStream::Record() {
  Playable::Record();
  if (const auto input = GetAudioInputSource(); input && input->IsStopped()) input->Start();
}

void AudioPlaybackStream::PunchIn() {
  // Play starts before the input, which is started here whether or not it is stopped, unlike in
  // Record.
  Start();
  if (const auto input = GetAudioInputSource()) input->Start();
}

void AudioPlaybackStream::StopRecord() {
  Playable::StopRecord();
  if (const auto input = GetAudioInputSource()) input->Stop(mFlushInputSourceOnCallingThread);
}

void AudioPlaybackStream::Flush() {
  PlaybackStream::Flush();
  if (const auto input = GetAudioInputSource()) input->Flush(false);
}

}  // namespace orvplayer
