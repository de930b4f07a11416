#include <orvplayer/pipeline/recording/audio_input_source.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <orvplayer/pipeline/frames/memory_recycler.h>
#include <orvplayer/pipeline/sync/main_thread.h>
#include <orvplayer/pipeline/sync/tried_lock.h>

#include "pipeline/recording/ordered_jobs.h"

namespace orvplayer {
namespace {

constexpr std::int32_t kCapacitySeconds = 3;
constexpr long long kChunksPerSecond = 10;
constexpr long long kMinBlockSamples = 8192;
constexpr int kNumStockedBlocks = 20;

using Ticket = OrderedJobs::Ticket;
using FollowUp = OrderedJobs::FollowUp;
using SourcePtr = boost::intrusive_ptr<AudioInputSource>;

std::int32_t GetCapacity(long sampleRate) {
  if (sampleRate <= 0 || sampleRate > std::numeric_limits<std::int32_t>::max() / kCapacitySeconds)
    throw std::invalid_argument("AudioInputSource: the sample rate is out of range");
  return static_cast<std::int32_t>(sampleRate) * kCapacitySeconds;
}

bool IsValidInput(long long count, float** channels, std::int32_t numChannels) {
  return count >= 0 && channels &&
         std::find(channels, channels + numChannels, nullptr) == channels + numChannels;
}

// While another thread has the file, samples wait in the ring rather than take the recycler's lock
// on the input thread. Past half of the ring they go out in blocks, so that a file that is slow to
// begin a take costs no input.
bool IsDueInBlocks(long long buffered, std::int32_t capacity) { return buffered > capacity / 2; }

// Few different sizes let the recycler reuse its blocks.
long long RoundUpToBlockSize(long long count) {
  return (count + kMinBlockSamples - 1) / kMinBlockSamples * kMinBlockSamples;
}

}  // namespace

// A recycler block, returned when its owner goes.
class AudioInputSource::Block : private boost::noncopyable {
 public:
  Block(long numChannels, long long frames)
      : mNumChannels(numChannels),
        mChannels(MemoryRecycler::GetMultiChannelAudioBuffer(numChannels, frames, mBytes)) {}
  Block(long numChannels, float** channels, unsigned long long bytes)
      : mNumChannels(numChannels), mBytes(bytes), mChannels(channels) {}
  ~Block() { MemoryRecycler::RecycleMultiChannelAudioBuffer(mChannels, mNumChannels, mBytes); }

  float** GetChannels() const { return mChannels; }
  unsigned long long GetBytes() const { return mBytes; }

 private:
  const long mNumChannels;
  unsigned long long mBytes = 0;
  float** const mChannels;
};

// The jobs that one call added under the lock, to be set going once the lock is released.
struct AudioInputSource::Batch {
  Ticket mFirst = 0;
  Ticket mLast = 0;
  RecordingQueueFunction mQueue;  // Empty when the calling thread is to run them.
};

AudioInputSource::AudioInputSource(boost::intrusive_ptr<AudioFileInterface> file, long sampleRate,
                                   std::size_t numChannels)
    : mAudioFile(std::move(file)),
      mCapacity(GetCapacity(sampleRate)),
      mChunkSize(sampleRate / kChunksPerSecond),
      mNumChannels(static_cast<std::int32_t>(numChannels)),
      mJobs(std::make_unique<OrderedJobs>()),
      mAccumulator(mCapacity, numChannels),
      mMaxPutAudioSize(kMinBlockSamples),
      mChannelPointers(numChannels) {
  if (!mAudioFile) throw std::invalid_argument("AudioInputSource: there is no file to record into");
}

AudioInputSource::AudioInputSource(
    const std::vector<orvmediatypes::AudioChannelDescription>& layout, long sampleRate,
    boost::intrusive_ptr<AudioFileInterface> file)
    : AudioInputSource(std::move(file), sampleRate, layout.size()) {
  orvmediatypes::AudioFormat format;
  format.SetSampleRate(sampleRate);
  format.SetSampleType(orvmediatypes::kSampleTypeFloat32);
  format.SetChannelLayout(layout);
  mAudioFile->SetAudioFormat(format);
}

AudioInputSource::AudioInputSource(const orvmediatypes::AudioFormat& format,
                                   boost::intrusive_ptr<AudioFileInterface> file)
    : AudioInputSource(std::move(file), format.GetSampleRate(), format.GetChannelCount()) {
  mFilePath = mAudioFile->GetFilePath();
}

AudioInputSource::~AudioInputSource() = default;

void AudioInputSource::Start() {
  Batch batch;
  {
    const std::lock_guard lock(mHandOverMutex);
    batch = AddAudioData(false);
    // Begin goes through the queue only when it has to wait for earlier work.
    if (mJobs->IsIdle()) batch.mQueue.clear();
    if (mFilePath.empty()) AddBegin();
    batch.mLast = mJobs->GetLastTicket();
    mWritePosition = 0;
    mFirstChunkWritten = false;
    mPreparingToStop = false;
    mStoppedSinceStart = false;
    mStopped = false;
  }
  Submit(batch);
}

bool AudioInputSource::PutAudioData(long long, long long count, float** channels) {
  if (!IsValidInput(count, channels, mNumChannels) || !Accumulate(count, channels)) return false;
  WriteChunkIfDue();
  return true;
}

void AudioInputSource::PrepareForStopRecord() {
  const std::lock_guard lock(mMutex);
  mPreparingToStop = true;
}

void AudioInputSource::Stop(bool sync) {
  Batch batch;
  {
    const std::lock_guard inputLock(mMutex);
    const std::lock_guard handOverLock(mHandOverMutex);
    batch = AddAudioData(sync);
    const bool wasRecording = !mStopped.exchange(true);
    const bool tookInput = std::exchange(mNumAcceptedAtStop, mNumAccepted.load()) != mNumAccepted;
    const bool firstStop = !std::exchange(mStoppedSinceStart, true);
    if (firstStop && (wasRecording || !mFilePath.empty())) {
      AddFinish(tookInput || !mFilePath.empty());
    }
    batch.mLast = mJobs->GetLastTicket();
  }
  SubmitOrFinish(batch);
}

void AudioInputSource::Flush(bool sync) {
  Batch batch;
  {
    const std::lock_guard lock(mHandOverMutex);
    batch = AddAudioData(sync);
    AddFlush();
    batch.mLast = mJobs->GetLastTicket();
  }
  SubmitOrFinish(batch);
}

void AudioInputSource::SetRecordingQueueFunction(const RecordingQueueFunction& queue,
                                                 long long maxPutSize) {
  {
    const std::lock_guard lock(mHandOverMutex);
    mRecordingQueueFunction = queue;
  }
  SetMaxPutAudioSize(maxPutSize);
}

void AudioInputSource::SetMaxPutAudioSize(long long size) {
  const std::lock_guard lock(mHandOverMutex);
  if (!mRecordingQueueFunction) return;
  size = std::max(size, kMinBlockSamples);
  std::deque<Block> stock;
  for (int i = 0; i < kNumStockedBlocks; ++i) stock.emplace_back(mNumChannels, size);
  mBlockBytes = stock.back().GetBytes();
  mMaxPutAudioSize = size;
}

void AudioInputSource::WriteToFile(boost::intrusive_ptr<AudioInputSource> source, long long start,
                                   long long count, float** channels, bool recycle) {
  const std::int32_t numChannels = source->mNumChannels;
  const Block handedOver(numChannels, recycle ? channels : nullptr, source->mBlockBytes);
  if (!IsValidInput(count, channels, numChannels)) return;
  // A copy, because the write outlasts this call when the file itself is the caller.
  auto block = std::make_shared<Block>(numChannels, count);
  for (std::int32_t channel = 0; channel < numChannels; ++channel)
    std::copy_n(channels[channel], count, block->GetChannels()[channel]);
  Batch batch;
  {
    const std::lock_guard lock(source->mHandOverMutex);
    if (source->mStopped) return;
    source->AddWrite(start, count, std::move(block));
    batch.mLast = source->mJobs->GetLastTicket();
  }
  source->SubmitOrFinish(batch);
}

bool AudioInputSource::Accumulate(long long count, float** channels) {
  const TriedLock lock(mMutex);
  if (!lock || mStopped || mPreparingToStop || count > mCapacity - GetBufferedCount()) return false;
  const long long offset = mNumAccepted % mCapacity;
  const long long beforeWrap = std::min(count, mCapacity - offset);
  for (std::int32_t channel = 0; channel < mNumChannels; ++channel) {
    float* const ring = mAccumulator.GetBuffers()[channel];
    std::copy_n(channels[channel], beforeWrap, ring + offset);
    std::copy_n(channels[channel] + beforeWrap, count - beforeWrap, ring);
  }
  mNumAccepted += count;
  return true;
}

void AudioInputSource::WriteChunkIfDue() {
  // The jobs that run as the turn is given back may drop the host's last reference.
  const SourcePtr self(this);
  std::optional<OrderedJobs::Turn> turn;
  Batch batch;
  long long start = 0;
  long long first = 0;
  long long count = 0;
  {
    // When the lock is busy the samples stay in the ring for the next put, flush or stop.
    const TriedLock lock(mHandOverMutex);
    if (!lock) return;
    const long long buffered = GetBufferedCount();
    if (buffered == 0 || (mFirstChunkWritten && buffered < mChunkSize)) return;
    if (!mRecordingQueueFunction) turn.emplace(*mJobs);
    if (turn && *turn) {
      start = std::exchange(mWritePosition, mWritePosition + buffered);
      first = mNumHandedOver.fetch_add(buffered);
      count = buffered;
    } else if (!turn || IsDueInBlocks(buffered, mCapacity)) {
      batch = AddAudioData(false);
    } else {
      return;
    }
    mFirstChunkWritten = true;
  }
  if (count > 0) return WriteInPlace(start, first, count);
  Submit(batch);
}

// Only PutAudioData fills the ring, one call at a time, so the samples stay in place while the
// file has them.
void AudioInputSource::WriteInPlace(long long start, long long first, long long count) {
  const long long offset = first % mCapacity;
  const long long beforeWrap = std::min(count, mCapacity - offset);
  WriteFromRing(start, offset, beforeWrap);
  if (count > beforeWrap) WriteFromRing(start + beforeWrap, 0, count - beforeWrap);
}

void AudioInputSource::WriteFromRing(long long start, long long offset, long long count) {
  for (std::int32_t channel = 0; channel < mNumChannels; ++channel)
    mChannelPointers[channel] = mAccumulator.GetBuffers()[channel] + offset;
  mAudioFile->WriteAudioData(start, count, mChannelPointers);
}

// Turns the waiting samples into writes: one for this thread, or one a block for the queue.
AudioInputSource::Batch AudioInputSource::AddAudioData(bool sync) {
  Batch batch;
  batch.mFirst = mJobs->GetLastTicket() + 1;
  if (!sync) batch.mQueue = mRecordingQueueFunction;
  long long remaining = GetBufferedCount();
  const long long blockSize = batch.mQueue ? mMaxPutAudioSize : RoundUpToBlockSize(remaining);
  while (remaining > 0) {
    const long long count = std::min(remaining, blockSize);
    AddWrite(mWritePosition, count, CopyOldestSamples(count, blockSize));
    mWritePosition += count;
    mNumHandedOver += count;
    remaining -= count;
  }
  batch.mLast = mJobs->GetLastTicket();
  return batch;
}

std::shared_ptr<AudioInputSource::Block> AudioInputSource::CopyOldestSamples(
    long long count, long long blockSize) const {
  auto block = std::make_shared<Block>(mNumChannels, blockSize);
  const long long offset = mNumHandedOver % mCapacity;
  const long long beforeWrap = std::min(count, mCapacity - offset);
  for (std::int32_t channel = 0; channel < mNumChannels; ++channel) {
    const float* const ring = mAccumulator.GetBuffers()[channel];
    float* const rest = std::copy_n(ring + offset, beforeWrap, block->GetChannels()[channel]);
    std::copy_n(ring, count - beforeWrap, rest);
  }
  return block;
}

void AudioInputSource::AddWrite(long long start, long long count, std::shared_ptr<Block> block) {
  mJobs->Add([this, start, count, block = std::move(block)] {
    mChannelPointers.assign(block->GetChannels(), block->GetChannels() + mNumChannels);
    mAudioFile->WriteAudioData(start, count, mChannelPointers);
    return FollowUp();
  });
}

// The file's sample count is only true once the earlier writes have run, so the job asks for it.
void AudioInputSource::AddBegin() {
  mJobs->Add([this] {
    if (mAudioFile->GetSampleCount() > 0) mAudioFile->Begin();
    return FollowUp();
  });
}

void AudioInputSource::AddFlush() {
  mJobs->Add([this] {
    mAudioFile->Flush();
    return FollowUp();
  });
}

void AudioInputSource::AddFinish(bool evenIfEmpty) {
  mJobs->Add([this, evenIfEmpty] {
    if (!evenIfEmpty && mAudioFile->GetSampleCount() <= 0) return FollowUp();
    mAudioFile->Flush();
    return FollowUp([this] { SendReadySignal(); });
  });
}

// Does not wait for another thread.
void AudioInputSource::Submit(const Batch& batch) {
  // A slot may drop the host's last reference.
  const SourcePtr self(this);
  if (!batch.mQueue) return mJobs->RunThrough(batch.mLast);
  for (Ticket ticket = batch.mFirst; ticket <= batch.mLast; ++ticket)
    batch.mQueue([self, ticket] { self->mJobs->RunThrough(ticket); });
}

// Waits for the file unless the batch goes to the queue.
void AudioInputSource::SubmitOrFinish(const Batch& batch) {
  if (batch.mQueue) return Submit(batch);
  const SourcePtr self(this);
  mJobs->FinishThrough(batch.mLast);
}

void AudioInputSource::SendReadySignal() {
  MainThread::CallFunction([self = SourcePtr(this)] { self->mReadySignal(self->mAudioFile); });
}

}  // namespace orvplayer
