/*
 * Feeds an AudioInputSource blocks of ramp audio and checks what a MemoryAudioFile receives. A
 * sample's value is its position in the accepted input, so comparing the file's takes with Ramp
 * shows a lost, doubled or misplaced sample, while the file's event list shows the order of
 * writes, flushes, take starts and ready signals. Without a queue function the source writes
 * during the calls made on it. With one, the work waits in HostQueue until a test or a server
 * thread runs it, or until a synchronous stop does it.
 */
#include <orvplayer/pipeline/recording/audio_input_source.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <orvcore/executor.h>
#include <orvcore/realtime.h>
#include <orvplayer/pipeline/frames/memory_recycler.h>
#include <orvplayer/pipeline/sync/main_thread.h>

#include "support/memory_audio_file.h"

namespace orvplayer {
namespace {

using orvmediatypes::AudioFormat;
using orvtest::MemoryAudioFile;
using testing::ElementsAre;
using testing::IsEmpty;
using Take = MemoryAudioFile::Take;

// Stereo audio whose samples are their position, negated on the right.
Take Ramp(long long first, long long count) {
  Take take(2);
  for (long long position = first; position < first + count; ++position) {
    // A float holds whole numbers exactly up to 2^24 = 16777216. The longest ramp here, seven
    // seconds at 192000 Hz, ends near 1344000, so takes can be compared for equality.
    take[0].push_back(static_cast<float>(position));
    take[1].push_back(-static_cast<float>(position));
  }
  return take;
}

// The marker covers just this call: Put builds its samples beforehand, which keeps their
// allocation outside the part judged as real-time.
bool PutOnInputThread(AudioInputSource& source, long long count, float** channels) ORV_NONBLOCKING {
  return source.PutAudioData(0, count, channels);
}

// A host's queue that runs nothing until a thread serves it.
class HostQueue {
 public:
  // The returned function refers to this queue, which therefore has to outlive whatever may still
  // call it.
  AudioInputSource::RecordingQueueFunction GetFunction() {
    return [this](const boost::function<void()>& item) {
      const std::lock_guard lock(mMutex);
      mItems.push_back(item);
    };
  }

  bool RunOne(bool newestFirst = false) {
    std::unique_lock lock(mMutex);
    if (mItems.empty()) return false;
    const auto item = newestFirst ? mItems.back() : mItems.front();
    newestFirst ? mItems.pop_back() : mItems.pop_front();
    // The item runs without the lock, so it can queue more work through GetFunction, and two
    // servers can run items at the same time.
    lock.unlock();
    item();
    return true;
  }

  void RunAll(bool newestFirst = false) {
    while (RunOne(newestFirst)) {
    }
  }

 private:
  std::mutex mMutex;
  std::deque<boost::function<void()>> mItems;
};

class AudioInputSourceTest : public testing::Test {
 protected:
  void Create(long sampleRate = 44100, const char16_t* path = u"") {
    mFile = std::make_unique<MemoryAudioFile>(path).release();
    const AudioFormat format = AudioFormat::CreateDefaultAudioFormat(2, sampleRate);
    mSource = std::make_unique<AudioInputSource>(format, mFile).release();
    // The slot holds its own reference to the file of this Create call, so a later Create does not
    // redirect its notes. It is connected first and so makes its note before a slot that a test
    // adds.
    mSource->GetAudioInputSourceReadySignal().connect(
        [file = mFile](auto announced) { file->Note(announced == file ? "ready" : "other file"); });
    mNumAccepted = 0;
  }

  void CreateWithQueue(long sampleRate = 44100) {
    Create(sampleRate);
    mSource->SetRecordingQueueFunction(mQueue.GetFunction(), 512);
  }

  bool Put(long long count, bool inRealTime = false) {
    Take samples = Ramp(mNumAccepted, count);
    float* channels[] = {samples[0].data(), samples[1].data()};
    const bool accepted = inRealTime ? PutOnInputThread(*mSource, count, channels)
                                     : mSource->PutAudioData(0, count, channels);
    // A refused block leaves the count alone and the next one starts at the same position, so the
    // accepted input stays one unbroken ramp, even across takes.
    if (accepted) mNumAccepted += count;
    return accepted;
  }

  void Record(std::initializer_list<long long> counts) {
    mSource->Start();
    for (const long long count : counts) EXPECT_TRUE(Put(count));
  }

  // Makes the file's first write stand still until mResumeWrite is set.
  void HoldFirstWrite() {
    mFile->mBeforeWrite = [this, first = true]() mutable {
      // The exchange lets just the first call reach the promises, since setting a promise twice
      // throws.
      if (!std::exchange(first, false)) return;
      mInsideWrite.set_value();
      mResumeWrite.get_future().wait();
    };
  }

  // Declared before the source and so destroyed after it, because the source's queue function
  // points here.
  HostQueue mQueue;
  boost::intrusive_ptr<MemoryAudioFile> mFile;
  boost::intrusive_ptr<AudioInputSource> mSource;
  long long mNumAccepted = 0;
  std::promise<void> mInsideWrite;
  std::promise<void> mResumeWrite;
};

TEST_F(AudioInputSourceTest, TheLayoutFormTellsTheFileItsFormatAndBadArgumentsThrow) {
  Create();
  const auto layout = orvmediatypes::CreateDefaultChannelLayout(6);
  const AudioInputSource source(layout, 48000, mFile);
  EXPECT_EQ(mFile->GetFormat(), AudioFormat::CreateAudioFormat(layout, 48000));
  EXPECT_THROW(AudioInputSource(layout, 0, mFile), std::invalid_argument);
  EXPECT_THROW(AudioInputSource(layout, 48000, nullptr), std::invalid_argument);
}

// At 44100 Hz a tenth of a second is 4410 samples. The first 256 go out at once, 4409 fall one
// short and wait, and the next single sample completes the chunk at 256. The last 100 wait until
// the stop writes them at 4666.
TEST_F(AudioInputSourceTest, WritesTheFirstBlockAtOnceAndThenTenthsOfASecond) {
  Create();
  Record({256, 4409, 1, 100});
  EXPECT_THAT(mFile->GetEvents(), ElementsAre("write 0+256", "write 256+4410"));
  mSource->Stop(false);
  EXPECT_THAT(mFile->GetEvents(),
              ElementsAre("write 0+256", "write 256+4410", "write 4666+100", "flush", "ready"));
  EXPECT_THAT(mFile->GetTakes(), ElementsAre(Ramp(0, 4766)));
}

TEST_F(AudioInputSourceTest, RefusedInputLeavesNoTrace) {
  Create();
  EXPECT_TRUE(mSource->IsStopped());
  EXPECT_FALSE(Put(1));
  Record({10, 10});
  EXPECT_FALSE(mSource->IsStopped());

  float sample = 1;
  float* channels[] = {&sample, &sample};
  float* oneMissing[] = {&sample, nullptr};
  EXPECT_FALSE(mSource->PutAudioData(0, -1, channels));
  // Adding the samples already waiting to this count would overflow a long long.
  EXPECT_FALSE(mSource->PutAudioData(0, std::numeric_limits<long long>::max(), channels));
  EXPECT_FALSE(mSource->PutAudioData(0, 1, nullptr));
  EXPECT_FALSE(mSource->PutAudioData(0, 1, oneMissing));
  // Three seconds, 132300 samples, can wait. Of the 20 accepted so far the first 10 are already
  // written and 10 wait, so 132291 more is one too many and 132290 just fits.
  EXPECT_FALSE(Put(3 * 44100 - 9));
  EXPECT_TRUE(Put(3 * 44100 - 10));

  mSource->PrepareForStopRecord();
  EXPECT_FALSE(Put(1));
  mSource->Stop(true);
  EXPECT_FALSE(Put(1));
  Record({5});
  EXPECT_TRUE(mFile->GetTakes() == std::vector({Ramp(0, 132310), Ramp(132310, 5)}));
}

// The blocks add up to 266060 samples, more than twice the three seconds that can wait, so the
// source has to keep emptying the ring while input arrives. The largest, 130000, still fits into
// it.
TEST_F(AudioInputSourceTest, InputWithoutAQueueNeitherLocksNorAllocates) {
  Create();
  mSource->Start();
  // Blocks of every size, so that chunks fall due at different points and wrap round the ring.
  for (const long long count : {256, 1, 4409, 100, 8191, 44100, 130000, 3, 9000, 70000})
    ASSERT_TRUE(Put(count, true)) << count;
  mSource->Stop(true);
  EXPECT_TRUE(mFile->GetTakes() == std::vector({Ramp(0, mNumAccepted)}));
}

// More input than the ring holds comes while the file begins the take on another thread.
TEST_F(AudioInputSourceTest, InputWhileTheFileBeginsATakeWaitsInTheRingAndThenInBlocks) {
  Create();
  Record({10});
  mSource->Stop(true);
  std::promise<void> insideBegin;
  std::promise<void> resumeBegin;
  // The file logs no begin for its first take, so a short take is recorded and stopped before this
  // hook is set.
  mFile->mOnBegin = [&] {
    insideBegin.set_value();
    resumeBegin.get_future().wait();
  };
  std::jthread starter([&] { mSource->Start(); });
  insideBegin.get_future().wait();
  // The first second is judged as real-time input; the rest takes memory to wait on.
  bool refused = false;
  while (!refused && mNumAccepted < 10 + 4 * 44100) refused = !Put(441, mNumAccepted < 10 + 44100);
  // This point is reached after a refusal too. Returning earlier would hang, as the jthread's
  // destructor would join a thread that still waits for this promise.
  resumeBegin.set_value();
  starter.join();
  EXPECT_FALSE(refused);
  EXPECT_TRUE(Put(100, true));
  mSource->Stop(true);
  EXPECT_TRUE(mFile->GetTakes() == std::vector({Ramp(0, 10), Ramp(10, mNumAccepted - 10)}));
}

TEST_F(AudioInputSourceTest, AnEmptyTakeIsAnnouncedOnlyForAFileWithAPath) {
  CreateWithQueue();
  mSource->Start();
  mSource->Stop(true);
  EXPECT_TRUE(mSource->IsStopped());
  EXPECT_THAT(mFile->GetEvents(), IsEmpty());

  Create(44100, u"take.wav");
  // This stop of a source that was never started already announces the file, so flush and ready
  // precede the write. That take stayed empty, so the write starts at 0 with no begin before it.
  mSource->Stop(true);
  Record({10});
  mSource->Start();
  EXPECT_THAT(mFile->GetEvents(), ElementsAre("flush", "ready", "write 0+10"));
}

TEST_F(AudioInputSourceTest, ARecordingThroughASlowHostQueueEqualsItsInput) {
  for (const long sampleRate : {44100, 192000}) {
    SCOPED_TRACE(sampleRate);
    CreateWithQueue(sampleRate);
    mSource->Start();
    for (int block = 0; mNumAccepted < 7 * sampleRate; ++block) {
      ASSERT_TRUE(Put(509));
      if (block % 100 == 0) mQueue.RunOne();
    }
    mSource->Stop(false);
    // From here the queued items alone must keep the source and the file alive until the take is
    // finished.
    mSource.reset();
    // Proves that the queue really lagged, with more than half of the input still waiting after
    // the stop.
    EXPECT_LT(mFile->GetSampleCount(), mNumAccepted / 2);

    mQueue.RunAll();
    EXPECT_TRUE(mFile->GetTakes() == std::vector({Ramp(0, mNumAccepted)}));
    const auto events = mFile->GetEvents();
    EXPECT_THAT(std::vector(events.end() - 2, events.end()), ElementsAre("flush", "ready"));
  }
}

TEST_F(AudioInputSourceTest, TakesStayApartWhicheverWayTheQueueIsServed) {
  for (const bool newestFirst : {false, true}) {
    CreateWithQueue();
    Record({10000, 20});
    mSource->Stop(false);
    Record({30, 40});
    // Starting again without a stop closes the take of 70 samples and begins another, with neither
    // flush nor ready between them.
    Record({50});
    mSource->Stop(false);
    EXPECT_THAT(mFile->GetEvents(), IsEmpty());

    // An item does the work that is next in line, whichever item it is, so serving the newest
    // first yields the same events.
    mQueue.RunAll(newestFirst);
    EXPECT_THAT(
        mFile->GetEvents(),
        ElementsAre("write 0+8192", "write 8192+1808", "write 10000+20", "flush", "ready", "begin",
                    "write 0+30", "write 30+40", "begin", "write 0+50", "flush", "ready"));
    EXPECT_TRUE(mFile->GetTakes() ==
                std::vector({Ramp(0, 10020), Ramp(10020, 70), Ramp(10090, 50)}));
  }
}

TEST_F(AudioInputSourceTest, ASynchronousStopDoesTheWorkThatTheQueueHasNotReached) {
  for (const bool stoppedBefore : {false, true}) {
    CreateWithQueue();
    Record({10, 20});
    mSource->Flush(false);
    EXPECT_TRUE(Put(30));
    if (stoppedBefore) mSource->Stop(false);
    // The stop first does the waiting work in order, with the flush still between the samples put
    // before and after it. After an earlier asynchronous stop it finishes that one and announces
    // the file once.
    mSource->Stop(true);
    const auto expected =
        ElementsAre("write 0+10", "write 10+20", "flush", "write 30+30", "flush", "ready");
    EXPECT_THAT(mFile->GetEvents(), expected);
    // The items left in the queue find their work done and add no events.
    mQueue.RunAll();
    EXPECT_THAT(mFile->GetEvents(), expected);
  }
}

TEST_F(AudioInputSourceTest, ASynchronousStopFollowsAWriteUnderWayOnTheQueue) {
  CreateWithQueue();
  HoldFirstWrite();
  Record({10, 20});
  const std::jthread server([&] { mQueue.RunAll(); });
  mInsideWrite.get_future().wait();
  // The held write resumes only when the stop is visibly under way. This needs IsStopped to turn
  // true before Stop waits for the write, or both would wait for ever.
  const std::jthread resumer([&] {
    while (!mSource->IsStopped()) std::this_thread::yield();
    mResumeWrite.set_value();
  });
  mSource->Stop(true);
  EXPECT_THAT(mFile->GetEvents(), ElementsAre("write 0+10", "write 10+20", "flush", "ready"));
}

TEST_F(AudioInputSourceTest, InputNeitherWaitsForNorIsRefusedByAFlushOnAnotherThread) {
  Create();
  Record({10, 20});
  // The block of 10 is already written, so the write that gets held is the flusher's, at 10+20.
  HoldFirstWrite();
  std::jthread flusher([&] { mSource->Flush(false); });
  mInsideWrite.get_future().wait();
  // The 5000 samples exceed a tenth of a second but cannot be written while the other thread is
  // writing. They wait, and the next Put writes them along with its own sample as 30+5001.
  EXPECT_TRUE(Put(5000));
  mResumeWrite.set_value();
  flusher.join();
  EXPECT_TRUE(Put(1));
  EXPECT_THAT(mFile->GetEvents(),
              ElementsAre("write 0+10", "write 10+20", "flush", "write 30+5001"));
}

TEST_F(AudioInputSourceTest, TheFileAndASlotMayCallTheSourceFromAnInlineQueueOrTheInputThread) {
  for (const bool queued : {true, false}) {
    Create();
    if (queued) mSource->SetRecordingQueueFunction([](const auto& item) { item(); }, 0);
    mSource->GetAudioInputSourceReadySignal().connect([&](auto) {
      // Without this the write of the second take would stop the source as well.
      mFile->mBeforeWrite = nullptr;
      mSource->Stop(true);
      Record({20});
    });
    // The file calls back in the middle of a write on the same thread, so a stop that waited for
    // that write would never return.
    mFile->mBeforeWrite = [&] { mSource->Stop(true); };
    mSource->Start();
    EXPECT_TRUE(Put(10));
    EXPECT_THAT(mFile->GetEvents(),
                ElementsAre("write 0+10", "flush", "ready", "begin", "write 0+20"))
        << "queued: " << queued;
  }
}

TEST_F(AudioInputSourceTest, TheReadySignalWaitsForTheMainThreadAndOutlivesTheHostsReference) {
  MainThread::Initialize(orvcore::threads::AdaptCurrentEventLoopAsExecutor(true));
  Create();
  Record({10});
  std::jthread([&] { mSource->Stop(true); }).join();
  // The signal is still waiting for the main thread, so it has to keep the source alive by itself.
  mSource.reset();
  mFile->Note("main thread");
  MainThread::Terminate();
  EXPECT_THAT(mFile->GetEvents(), ElementsAre("write 0+10", "flush", "main thread", "ready"));
}

TEST_F(AudioInputSourceTest, WriteToFileKeepsItsTurnAndSkipsAStoppedSource) {
  CreateWithQueue();
  const auto write = [&] {
    unsigned long long bytes = 0;
    float** block = MemoryRecycler::GetMultiChannelAudioBuffer(2, 8192, bytes);
    // The values match Ramp at position 10, so this sample continues the block of 10.
    block[0][0] = 10;
    block[1][0] = -10;
    AudioInputSource::WriteToFile(mSource, 10, 1, block, true);
  };
  write();
  Record({10});
  // The block of 10 is still in the queue here. It is written first, and this sample follows at
  // position 10.
  write();
  EXPECT_THAT(mFile->GetEvents(), ElementsAre("write 0+10", "write 10+1"));
  EXPECT_THAT(mFile->GetTakes(), ElementsAre(Ramp(0, 11)));
}

TEST_F(AudioInputSourceTest, NoAcceptedSampleIsLostAmongInputControlAndSeveralQueueThreads) {
  for (const bool queued : {false, true}) {
    queued ? CreateWithQueue(8000) : Create(8000);
    mSource->Start();
    {
      const auto serve = [&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (!mQueue.RunOne()) std::this_thread::yield();
        }
      };
      // The jthreads end in reverse order of declaration, each being asked to stop and then
      // joined, so the servers keep running until the control thread is done.
      const std::jthread servers[] = {std::jthread(serve), std::jthread(serve)};
      const std::jthread control([&](std::stop_token stop) {
        for (int turn = 0; !stop.stop_requested(); ++turn) {
          mSource->Flush(turn % 2 == 0);
          // Turn 0 stops synchronously, turn 5 asynchronously, and both start again at once. Turn
          // 7 starts without a stop. Input that falls between a stop and a start may be refused,
          // and the loop below offers it again.
          if (turn % 5 == 0) mSource->Stop(turn % 2 == 0);
          if (turn % 5 == 0 || turn % 7 == 0) mSource->Start();
          std::this_thread::yield();
        }
      });
      while (mNumAccepted < 500'000) {
        if (!Put(97)) std::this_thread::yield();
      }
    }
    mSource->Stop(true);
    mQueue.RunAll();

    // Where one take ends and the next begins depends on timing, so only the takes joined together
    // are compared.
    Take joined(2);
    for (const Take& take : mFile->GetTakes()) {
      for (std::size_t channel = 0; channel < take.size(); ++channel)
        joined[channel].insert(joined[channel].end(), take[channel].begin(), take[channel].end());
    }
    EXPECT_TRUE(joined == Ramp(0, mNumAccepted)) << "queued: " << queued;
  }
}

}  // namespace
}  // namespace orvplayer
