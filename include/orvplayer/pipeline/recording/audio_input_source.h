// Records input into the host's file. It gathers samples and writes them a tenth of a second at a
// time, on the calling thread or, when the host gives one, through a work queue.
//
//   stopped --Start--> recording --PrepareForStopRecord--> refusing input --Stop--> stopped
//
// Every accepted sample reaches the file once and in order; after a stop come the file's Flush and
// then the ready signal. That holds however slow the queue is and whichever threads serve it.
//
// The host's thread that carries the input calls PutAudioData, one call at a time. Any thread may
// call the rest, also from a slot of the ready signal. Hold the source by boost::intrusive_ptr.
// Destroying it neither flushes nor stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/mutex.hpp>

#include <orvcore/ref_counted_object.h>
#include <orvcore/utf16_string.h>
#include <orvmediatypes/audio_format.h>
#include <orvplayer/export.h>
#include <orvplayer/pipeline/frames/scoped_audio_buffer.h>
#include <orvplayer/pipeline/recording/audio_file_interface.h>

namespace orvplayer {

class OrderedJobs;

class ORVPLAYER_API AudioInputSource : private boost::noncopyable,
                                       public orvcore::utility::RefCountedObject {
 public:
  using ReadySignal = boost::signals2::signal<void(boost::intrusive_ptr<AudioFileInterface>)>;
  // Runs the item it is given, at once or later, on any thread.
  using RecordingQueueFunction = boost::function<void(const boost::function<void()>&)>;

  // The first form tells the file its format; the second asks the file for its path. Both throw
  // std::invalid_argument without a file or a usable sample rate.
  AudioInputSource(const std::vector<orvmediatypes::AudioChannelDescription>& layout,
                   long sampleRate, boost::intrusive_ptr<AudioFileInterface> file);
  AudioInputSource(const orvmediatypes::AudioFormat& format,
                   boost::intrusive_ptr<AudioFileInterface> file);
  ~AudioInputSource() override;

  // Begins a take at position 0. Samples still waiting go to the take before. A file without a
  // path that holds samples once they are written is asked to Begin.
  void Start();
  // Accepts all `count` samples of each channel or none. It refuses when the source is stopped or
  // stopping, when more than three seconds would be waiting, and when the arguments are invalid.
  // It never waits for another thread's use of the source. Without a queue it writes the file from
  // its own buffer and allocates nothing, unless another thread has had the file for more than a
  // second and a half of input.
  bool PutAudioData(long long, long long count, float** channels);
  // Refuses input from now until the next Start.
  void PrepareForStopRecord();
  // Ends the take. When anything was recorded, or the file has a path, the file is flushed and the
  // ready signal follows, once for each take: a stop of a stopped source only finishes the work
  // still waiting. `sync` is as for Flush.
  void Stop(bool sync);
  // Writes what is waiting and flushes the file. With `sync`, or without a queue, the calling
  // thread does that, along with any earlier work that the queue has not reached.
  void Flush(bool sync);
  bool IsStopped() const { return mStopped; }

  // Sends later writes through `queue`, in blocks of at most `maxPutSize` samples a channel.
  void SetRecordingQueueFunction(const RecordingQueueFunction& queue, long long maxPutSize);
  // The reference has no lock: use it only while no other thread sets the function.
  RecordingQueueFunction& GetRecordingQueueFunction() { return mRecordingQueueFunction; }
  // Sets the block size, to 8192 at least, and stocks the recycler. Needs a queue function.
  void SetMaxPutAudioSize(long long size);

  // Writes the caller's own block on this thread, after all earlier work, unless the source is
  // stopped. With `recycle` the block is a recycler block of the max put size, and is returned.
  static void WriteToFile(boost::intrusive_ptr<AudioInputSource> source, long long start,
                          long long count, float** channels, bool recycle);

  // Only stored.
  void SetPunchDuration(long long duration) { mPunchDuration = duration; }
  boost::intrusive_ptr<AudioFileInterface> GetAudioFileInterface() const { return mAudioFile; }
  // Raised on the main thread when a stopped recording is complete in its file.
  ReadySignal& GetAudioInputSourceReadySignal() { return mReadySignal; }

 private:
  class Block;
  struct Batch;

  AudioInputSource(boost::intrusive_ptr<AudioFileInterface> file, long sampleRate,
                   std::size_t numChannels);

  long long GetBufferedCount() const { return mNumAccepted - mNumHandedOver; }
  bool Accumulate(long long count, float** channels);
  void WriteChunkIfDue();
  // For the input thread, in the jobs' turn.
  void WriteInPlace(long long start, long long first, long long count);
  void WriteFromRing(long long start, long long offset, long long count);

  // These need mHandOverMutex.
  Batch AddAudioData(bool sync);
  std::shared_ptr<Block> CopyOldestSamples(long long count, long long blockSize) const;
  void AddWrite(long long start, long long count, std::shared_ptr<Block> block);
  void AddBegin();
  void AddFlush();
  void AddFinish(bool evenIfEmpty);

  // These call the host, so they need every lock released.
  void Submit(const Batch& batch);
  void SubmitOrFinish(const Batch& batch);
  void SendReadySignal();

  // Set by the constructor.
  const boost::intrusive_ptr<AudioFileInterface> mAudioFile;
  const std::int32_t mCapacity;  // Samples a channel.
  const long long mChunkSize;
  const std::int32_t mNumChannels;
  const std::unique_ptr<OrderedJobs> mJobs;  // Every call on the file, in the order it is due.
  orvcore::utility::UTF16String mFilePath;
  ReadySignal mReadySignal;

  // A ring, filled under mMutex and emptied under mHandOverMutex, so that emptying it never makes
  // PutAudioData refuse samples; without a queue the input thread writes its samples to the file
  // from where they lie, after handing them over. Stop takes both locks, mMutex first.
  ScopedAudioBuffer mAccumulator;
  boost::mutex mMutex;
  boost::mutex mHandOverMutex;

  // Atomic.
  std::atomic<long long> mNumAccepted{0};
  std::atomic<long long> mNumHandedOver{0};
  std::atomic<bool> mStopped{true};
  std::atomic<bool> mPreparingToStop{false};
  std::atomic<long long> mPunchDuration{-1};
  std::atomic<unsigned long long> mBlockBytes{0};

  // Under mHandOverMutex.
  RecordingQueueFunction mRecordingQueueFunction;
  long long mMaxPutAudioSize;
  long long mWritePosition = 0;
  long long mNumAcceptedAtStop = 0;
  bool mFirstChunkWritten = false;
  bool mStoppedSinceStart = false;  // A later stop announces nothing again.

  // Only the running job, or the input thread in the jobs' turn.
  std::vector<float*> mChannelPointers;
};

}  // namespace orvplayer
