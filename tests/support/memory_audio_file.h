// A recording file in memory that keeps every take. Any thread may call it and look at it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <orvcore/realtime.h>
#include <orvplayer/pipeline/recording/audio_file_interface.h>

namespace orvtest {

class MemoryAudioFile : public orvplayer::AudioFileInterface {
 public:
  // The samples of each channel.
  using Take = std::vector<std::vector<float>>;

  explicit MemoryAudioFile(orvcore::utility::UTF16String path = {}) : mPath(std::move(path)) {}

  orvcore::utility::UTF16String GetFilePath() override { return mPath; }

  void Begin() override {
    if (mOnBegin) mOnBegin();
    const std::lock_guard lock(mMutex);
    mTakes.emplace_back();
    mEvents.push_back("begin");
  }

  // Without a queue the input thread writes. The host answers for its own file there, so that only
  // the source's own work on that thread is judged.
  void WriteAudioData(long long start, long long count, std::vector<float*>& channels) override {
    const orvcore::threads::RealtimeExemption hostsOwn;
    if (mBeforeWrite) mBeforeWrite();
    const std::lock_guard lock(mMutex);
    Take& take = mTakes.back();
    take.resize(channels.size());
    for (std::size_t channel = 0; channel < take.size(); ++channel) {
      std::vector<float>& samples = take[channel];
      samples.resize(std::max(samples.size(), static_cast<std::size_t>(start + count)));
      std::copy_n(channels[channel], count, samples.begin() + start);
    }
    mEvents.push_back("write " + std::to_string(start) + "+" + std::to_string(count));
  }

  void SetAudioFormat(const orvmediatypes::AudioFormat& format) override {
    const std::lock_guard lock(mMutex);
    mFormat = format;
  }

  // Counts the current take only.
  long long GetSampleCount() override {
    const std::lock_guard lock(mMutex);
    return mTakes.back().empty() ? 0 : static_cast<long long>(mTakes.back().front().size());
  }

  void Flush() override { Note("flush"); }

  // Adds an event of the test's own, to show where it falls among the file's.
  void Note(std::string event) {
    const std::lock_guard lock(mMutex);
    mEvents.push_back(std::move(event));
  }

  // Never empty: the last take is the current one, which has no channels until it is written to.
  std::vector<Take> GetTakes() const {
    const std::lock_guard lock(mMutex);
    return mTakes;
  }

  // "begin", "write <start>+<count>", "flush" and the notes, in order.
  std::vector<std::string> GetEvents() const {
    const std::lock_guard lock(mMutex);
    return mEvents;
  }

  orvmediatypes::AudioFormat GetFormat() const {
    const std::lock_guard lock(mMutex);
    return mFormat;
  }

  // Run on the calling thread with no lock of the file held. Set them before recording.
  std::function<void()> mOnBegin;
  std::function<void()> mBeforeWrite;

 private:
  const orvcore::utility::UTF16String mPath;
  mutable std::mutex mMutex;

  // Under mMutex.
  std::vector<Take> mTakes = std::vector<Take>(1);
  std::vector<std::string> mEvents;
  orvmediatypes::AudioFormat mFormat;
};

}  // namespace orvtest
