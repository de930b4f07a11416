// Reads any span of samples out of the window of audio frames: across frame borders, loop seams and
// region seams, and resampled when the speed is neither 1 nor -1. Samples always come out in
// increasing time; the render path reverses them.
//
// The device thread reads, and never waits. The rest is as in StreamPrefetchQueue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <orvmediatypes/audio_format.h>
#include <orvplayer/export.h>
#include <orvplayer/pipeline/dsp/linear_resampler.h>
#include <orvplayer/pipeline/frames/scoped_audio_buffer.h>
#include <orvplayer/pipeline/queues/stream_prefetch_queue.h>

namespace orvplayer {

class ORVPLAYER_API AudioStreamPrefetchQueue : public StreamPrefetchQueue<AudioFrame*> {
 public:
  // Takes the source over. Queues built with `shared` have their scratch buffers in common, so one
  // thread must do all their reading.
  AudioStreamPrefetchQueue(PrefetchSource<AudioFrame*>* source,
                           const orvmediatypes::AudioFormat& format, long long duration,
                           bool shared);

  void Start(long long frame, long long step, bool looping, bool playing) override;
  ~AudioStreamPrefetchQueue() override;

  // The play range, in samples.
  struct Range {
    long long mLoopBackTime;
    long long mEndTime;
  };
  void SetLoopBackTime(long long time) { mLoopBackTime = LimitTime(time); }
  void SetEndTime(long long time) { mEndTime = LimitTime(time); }

  long GetNumChannels() const { return mNumChannels; }

  // Reads `count` samples from `position`. `*out`, unless null, gets one array for each channel,
  // valid until the next read. A frame that is missing, or that a rearranging of the window keeps
  // back, becomes silence, and the result false.
  bool GetAudioData(long long position, long long count, float*** out) {
    return GetAudioData(position, count, GetSpeed(), out);
  }
  // The same at `speed`, the reader's own: the queue takes a new speed up on another thread, and
  // a block must keep to the one that it advances by.
  bool GetAudioData(long long position, long long count, float speed, float*** out) {
    return GetAudioData(position, count, speed, {mLoopBackTime, mEndTime}, out);
  }
  // The same in the reader's own play range, which a block keeps to as well: the stream and the
  // queue take a new range up one after the other, and a block must wrap where it reads.
  bool GetAudioData(long long position, long long count, float speed, Range range, float*** out) {
    return GetAudioData(position, 0.0, count, speed, range, out);
  }
  // The same for play that has gone on by `carried`, a part of a sample in the direction of play,
  // beyond the render position: resampled, the block begins there and moves on by the speed, so
  // that it joins the last one. The render position is `position`, or in reverse `position` +
  // `count`, the end of the block.
  bool GetAudioData(long long position, double carried, long long count, float speed, Range range,
                    float*** out);

  // False for a read that no prefetching could serve: a negative position, a speed of 0, NaN or
  // infinity, more samples than a frame or the scratch buffers hold, an empty loop, a region that
  // is over. GetAudioData refuses those and leaves `*out` alone. False too while another thread
  // rearranges the window.
  bool CanRead(long long position, long long count) { return CanRead(position, count, GetSpeed()); }
  bool CanRead(long long position, long long count, float speed) {
    return CanRead(position, count, speed, {mLoopBackTime, mEndTime});
  }
  bool CanRead(long long position, long long count, float speed, Range range);
  // Whether the last read came to a frame that the renderer has failed to give. For the reader.
  bool MetFailedFrame() const { return mMetFailedFrame; }

 private:
  struct Scratch;

  // The input samples of one read, and the seam that they may cross.
  struct Span {
    enum class Seam { kAbsent, kLoop, kRegion };

    long long mStart;
    long long mLength;
    long long mMediaLength;  // The rest lies past the end time, and is silence.
    Seam mSeam;
    long long mLoopStart;
    long long mLoopEnd;
    // The part of mMediaLength that goes round the loop: with a repeating region, up to the end of
    // its last pass, after which the read goes on after the region. Unlimited without a region.
    long long mLoopedLength = kTimeLimit;
    // Resampled, where the first output lies, in input samples after mStart.
    double mPhase = 0.0;
  };

  // These three fill the edge buffer.
  virtual bool FillWithLoop(long long position, long long count, long long loopBackTime,
                            long long endTime);
  virtual bool GetAudioLoopEdge(long long position, long long count, long long loopBackTime,
                                long long endTime);
  virtual bool GetAudioPlayListRegionEdge(long long position, long long count);
  // Fills the read buffer with one contiguous span.
  bool GetAudioDataImpl(long long position, long long count);

  static std::shared_ptr<Scratch> AllocateBuffers(long numChannels, bool shared);
  std::optional<long long> GetInputLength(long long count, float speed) const;
  bool HandOutSilence(long long position, long long count, float speed, float*** out);
  std::optional<Span> PlanRead(long long position, double carried, long long count, float speed,
                               Range range) const;
  std::optional<Span> FindSeam(Span span, bool looping) const;
  static long long CountSamplesOfPasses(const Span& span, const PlayListRegion& region);
  bool Read(const Span& span);
  bool ContinueAfterRegion(long long offset, long long count);
  bool CopyFromFrames(long long position, long long count, ScopedAudioBuffer& target,
                      long long offset);
  void Silence(ScopedAudioBuffer& target, long long offset, long long count) const;
  long long GetFrameStride() const;
  void MoveOn(const Span& span, long long count, float speed);
  void TuneResamplers(float speed);
  void Resample(const ScopedAudioBuffer& input, const Span& span, long long count, float speed);

  // Set by the constructor.
  const long long mFramesPerEntry;
  const std::int32_t mSampleRate;
  const std::int32_t mNumChannels;
  const std::shared_ptr<Scratch> mScratch;

  // The device thread's.
  std::vector<LinearResampler> mResamplers;  // One for each channel.
  long long mFirstFrameCopied = kNone;       // By the read under way.
  long long mLastFrameCopied = kNone;
  bool mMetFailedFrame = false;

  // Atomic: any thread.
  std::atomic<long long> mLoopBackTime{0};
  std::atomic<long long> mEndTime{0};
  std::atomic<float> mResamplerSpeed{1.0F};  // What the resamplers are set up for; 0 for nothing.
};

}  // namespace orvplayer
