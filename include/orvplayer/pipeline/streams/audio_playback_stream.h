// The audio of a player. The device thread pulls it block by block through Render, which never
// waits, allocates or frees. The host's thread that carries the input calls PutAudioData.
// Everything else is called on the main thread, or runs as a command.
//
// Render holds the render lock for each block, so a pause, a start or a scrub never lands in the
// middle of one. Lock order: the render lock, then the prefetch mutex.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <orvmediatypes/audio_format.h>
#include <orvplayer/export.h>
#include <orvplayer/pipeline/frames/scoped_audio_buffer.h>
#include <orvplayer/pipeline/queues/audio_stream_prefetch_queue.h>
#include <orvplayer/pipeline/recording/audio_input_source.h>
#include <orvplayer/pipeline/streams/playback_stream_template.h>

namespace orvplayer {

struct PlayRange;

class ORVPLAYER_API AudioPlaybackStream : public PlaybackStreamTemplate<AudioFrame*> {
 public:
  using RoutingSignal = boost::signals2::signal<void(boost::intrusive_ptr<AudioPlaybackStream>)>;

  // The longest fade at either edge of a scrub window, in samples.
  static constexpr long long kScrubFadeLength = 128;

  // Stereo at 44100 Hz, with no queues until Init.
  AudioPlaybackStream();
  // The time scale is the sample rate. Both take the sources over; only the first source is heard.
  AudioPlaybackStream(long long timeScale, long long sampleSize,
                      const PrefetchSourceVector<AudioFrame*>& sources, long long duration,
                      long channels, bool /*unused*/);
  AudioPlaybackStream(long long timeScale, long long sampleSize,
                      const PrefetchSourceVector<AudioFrame*>& sources, long long duration,
                      const orvmediatypes::AudioChannelLayout& layout, bool /*unused*/);
  ~AudioPlaybackStream() override;

  void Start() override;
  void StartScrubbing() override;
  void Record() override;
  void Pause() override;
  void Unpause() override;
  void StopRecord() override;
  void StopScrubbing() override;
  void SetEndTime(long long time) override;
  void SetLoopBackTime(long long time) override;
  void SetScrubRequestQueueSize(long size) override;
  void PreRollMedia() override;
  // While paused it also waits, within the same time, for the audio at the position to arrive.
  void ResetPrefetch(long milliseconds) override;
  void StopSynchronous() override;
  void SetPrePadMedia(bool prePad) override;
  void Flush() override;
  void SetCurrentPlayListRegion(boost::shared_ptr<PlayListRegion> region) override;
  long long GetCurrentPrefetchFrame(PrefetchQueue<AudioFrame*>* queue) override;

  // Starts the stream and its recording input.
  virtual void PunchIn();
  virtual bool IsArmedForRecord() const { return false; }
  virtual void SetResetPrefetchOnDataMiss(bool reset) { mResetPrefetchOnDataMiss = reset; }

  // Renders one device block and returns how many of the `count` samples it holds. `*out`, unless
  // null, gets one array for each channel; the caller may write to them until the next call. A
  // stopped stream returns `count` and leaves `*out` alone.
  virtual long long Render(long long count, float*** out);
  // Reads from one queue, and applies the gain, the direction and the scrub fades.
  virtual bool GetAudioData(long queue, long long start, long long count, float*** out);
  // Whether the block just rendered began elsewhere than the one before it left off, or in the
  // other direction: a jump, for a turn, a seek or a realign, that the caller fades over. Only on
  // the thread that renders.
  bool TakeJump() { return std::exchange(mJumped, false); }
  // The next start goes on from play that stopped for it, as a restart does, so it is a jump too.
  void ContinueAtNextStart(bool continues) { mContinuesAtStart = continues; }

  // Hands input to the recording input; never waits. False unless the stream is recording. The
  // position is not used: a take's samples follow on from one another.
  virtual bool PutAudioData(long long position, long long count, float** channels);
  virtual bool WantsAllAvailableInputs() const { return false; }
  virtual orvmediatypes::AudioFormat GetAudioOutputFormat() const { return mAudioOutputFormat; }

  orvmediatypes::AudioFormat GetAudioFormat() const { return mAudioFormat; }
  long GetNumChannels() const { return static_cast<long>(mAudioFormat.GetChannelCount()); }

  // A linear factor. Play and scrubbing begin at it; a later change is ramped over the next block.
  void SetGain(float gain) { mGain = gain; }
  void SetHandleReverseAndAutoFades(bool handle) { mHandleReverseAndAutoFades = handle; }

  // How far ahead of the position a queue is filled from. An index out of range is ignored.
  void SetInitialDelay(long queue, long long delay);
  long long GetInitialDelay(long queue) const;

  // Further device outputs, which carry the mean of the stream's channels. With `notify` the
  // routing signal is raised on this thread, and the change is heard at once.
  void SetExtraDeviceChannelOutput(const std::set<long>& channels, bool notify);
  std::set<long> GetExtraDeviceChannelOutput() const { return mExtraDeviceChannels.Get(); }
  RoutingSignal& GetAudioDeviceRoutingChangedSignal() { return mAudioDeviceRoutingChangedSignal; }

  // Attaches the input that recording writes to; null detaches it.
  void SetAudioInputSource(boost::intrusive_ptr<AudioInputSource> source);
  boost::intrusive_ptr<AudioInputSource> GetAudioInputSource() const { return mInputSource.Get(); }
  // Whether StopRecord finishes the file itself, or leaves that to the input's work queue.
  void SetFlushInputSourceOnCallingThread(bool flush) { mFlushInputSourceOnCallingThread = flush; }

 protected:
  using PlaybackStreamTemplate::Init;
  void Init(long long timeScale, long long sampleSize,
            const PrefetchSourceVector<AudioFrame*>& sources, long long duration) override;
  void ClearPlayListRegionsInternal() override;

  // The read from the queue, or silence while only the input is monitored. A miss has the queue
  // restarted.
  virtual bool GetAudioDataImpl(long queue, long long start, long long count, float*** out);
  // Sets the flags when the block begins or ends the scrub window, and `speed` to the window's.
  virtual void GetFadeInOutScrubRequest(long long start, long long count, bool& fadeIn,
                                        bool& fadeOut, float& speed);

  // For a stream that is not being rendered.
  void SetAudioFormat(const orvmediatypes::AudioFormat& format) { mAudioFormat = format; }
  void SetAudioOutputFormat(const orvmediatypes::AudioFormat& format) {
    mAudioOutputFormat = format;
  }

 private:
  static constexpr long kMaxScrubBlocksInFlight = 50;

  explicit AudioPlaybackStream(const orvmediatypes::AudioFormat& format);

  AudioStreamPrefetchQueue* GetAudioQueue(long index) const;
  void ForgetScrubProgress();

  long long RenderPlayback(long long count, std::uint32_t state, float*** out);
  long long LimitToEnd(long long position, long long count, float speed) const;
  bool RendersPlayList() const { return mRenderFollowsPlayList && HasPlayListRegions(); }
  bool PlayListGoesOn() const;
  void MoveRenderPosition(long long from, long long to, float speed, const PlayRange& range,
                          bool wrapped = false);
  long long AdvanceRenderPosition(long long from, long long count, float speed);
  void PublishRenderRegion();
  long long RenderScrub(long long count, float*** out);
  std::optional<ScrubRequest> TakeActiveScrubRequest(long long count);
  long long RenderScrubWindow(ScrubRequest request, long long count, float*** out);
  bool MayWaitForScrubAudio(long long count);
  void ReportScrubPosition(long long position, long long count);
  std::optional<bool> SubstituteSilence(long long count, float*** out);
  bool HandOutSilence(long long count, float*** out);
  void ApplyGain(float** channels, long long count);
  void ApplyDirectionAndFades(float** channels, long long start, long long count);

  // Set by the constructors and Init.
  orvmediatypes::AudioFormat mAudioFormat;
  orvmediatypes::AudioFormat mAudioOutputFormat;
  std::vector<std::atomic<long long>> mInitialDelays;
  RoutingSignal mAudioDeviceRoutingChangedSignal;

  // Under mRenderLock.
  boost::recursive_mutex mRenderLock;
  std::unique_ptr<ScopedAudioBuffer> mSilenceBuffer;
  PlayListData mRenderPlayListData;  // Counts the passes rendered, ahead of those heard.
  unsigned long long mRenderRegionIndex = 0;
  bool mRenderPlayListEnded = false;
  boost::shared_ptr<PlayListRegion> mRenderRegion;  // The stream's current region.
  FractionCarry mAdvanceCarry;
  float mLastGain = 1.0F;
  // The speed and the play range that the block being rendered keeps to, for its read, its
  // direction and its wrap: the stream loop may take new ones up meanwhile.
  float mBlockSpeed = 1.0F;
  AudioStreamPrefetchQueue::Range mBlockRange{0, 0};
  // The part of a sample that play has gone on beyond the render position where the block begins.
  double mBlockCarried = 0.0;
  // Where the last block that played on left the render position, and whether it played in
  // reverse; none after a block that did not.
  std::optional<std::pair<long long, bool>> mPlayedTo;
  bool mJumpPending = false;  // For the first block of a start that goes on from earlier play.
  bool mJumped = false;
  long long mSamplesRendered = 0;      // Since scrubbing began.
  long long mScrubSamplesAwaited = 0;  // By the current window, for its audio.
  // The positions of scrub blocks that are not yet audible.
  SingleReaderSingleWriterQueue<long long> mRenderPositions{kMaxScrubBlocksInFlight};

  // PutAudioData tries mInputMutex and uses the borrowed pointer, so that no other reader of
  // mInputSource can make it refuse samples.
  Guarded<boost::intrusive_ptr<AudioInputSource>> mInputSource;
  boost::mutex mInputMutex;
  AudioInputSource* mBorrowedInputSource = nullptr;

  Guarded<std::set<long>> mExtraDeviceChannels;

  // Atomic: any thread.
  std::atomic<float> mGain{1.0F};
  std::atomic<bool> mRenderFollowsPlayList{false};
  std::atomic<bool> mResetPrefetchOnDataMiss{true};
  std::atomic<bool> mMuteWhileRecording{true};
  std::atomic<bool> mFlushInputSourceOnCallingThread{false};
  std::atomic<bool> mHandleReverseAndAutoFades{true};
  std::atomic<bool> mContinuesAtStart{false};
};

}  // namespace orvplayer
