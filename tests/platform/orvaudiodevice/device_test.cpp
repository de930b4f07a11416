/*
 * Checks the library's device against a ScriptedDevice, without sound hardware. Pull asks for a
 * block and runs the IO callback, whose stream writes come back in that block, while FeedInput
 * supplies the samples that the input streams' Read takes out. Two tests add threads, for callback
 * swaps and for input overflow. The scripted device is declared before the library in each test,
 * so it is still there when Shutdown runs.
 */
#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.h"
#include "support/scripted_device.h"

namespace orvaudiodevice {
namespace {

using orvtest::ScriptedDevice;
using testing::Each;
using testing::ElementsAre;
using Samples = std::vector<float>;

Samples ToVector(std::span<const float> samples) { return {samples.begin(), samples.end()}; }

Samples Count(float first, std::size_t count) {
  Samples samples(count);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

Samples ReadMono(const StreamPtr& stream, long most) {
  Samples samples(most);
  float* buffer = samples.data();
  samples.resize(stream->Read(&buffer, 1, most));
  return samples;
}

TEST(DeviceTest, WritesFollowTheMapAndWhatIsUnwrittenIsSilence) {
  ScriptedDevice scripted({.mBlockSize = 4, .mOutputChannels = 8});
  const StartedLibrary library;
  const auto device = GetCurrentDevice();
  ChannelMap map = ChannelMap::CreateDefaultChannelMap(2);
  // Stream channel 0 goes to device channel 3, channel 1 stays on 1, and the added one names
  // channel 8, which a device with channels 0 to 7 lacks. The highest usable channel is 3, so the
  // block has 4 channels and the third buffer is not heard.
  map.SetChannel(0, 3);
  map.AddChannel({}, 8);
  const StreamPtr stream = device->CreateStream(false, map, 48000.0f);
  EXPECT_EQ(stream->GetNumberOfChannels(), 3);

  float samples[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  float* buffers[] = {samples[0], samples[1], samples[2]};
  long channels = 3;
  int writes = 2;
  device->SetIOCallback([&](unsigned long long, bool, bool) {
    // Two writes of 3 samples meet a block of 4, so the second adds only its first sample and the
    // rest is dropped, not kept for the next block. The flush and the reset must leave alone what
    // this callback has written.
    for (int i = 0; i < writes; ++i) stream->Write(buffers, channels, 3);
    device->FlushBuffers();
    device->ResetStream(stream);
  });
  EXPECT_FALSE(scripted.Pull());
  device->Start();

  ScriptedDevice::Block block = scripted.Pull();
  ASSERT_EQ(block.mChannels, 4);
  EXPECT_EQ(ToVector(block[3]), (Samples{1, 2, 3, 1}));
  EXPECT_EQ(ToVector(block[1]), (Samples{4, 5, 6, 4}));
  EXPECT_THAT(ToVector(block[0]), Each(0.0f));
  EXPECT_THAT(ToVector(block[2]), Each(0.0f));

  channels = writes = 1;
  block = scripted.Pull();
  stream->Write(buffers, 3, 3);
  EXPECT_EQ(ToVector(block[3]), (Samples{1, 2, 3, 0}));
  EXPECT_THAT(ToVector(block[1]), Each(0.0f));

  device->RemoveStream(stream);
  EXPECT_THAT(ToVector(scripted.Pull()[3]), ElementsAre(0, 0, 0, 0));
}

TEST(DeviceTest, RunsOnAcrossNewStreamsAndReopensOnlyForANewFormat) {
  ScriptedDevice scripted({.mOutputChannels = 6});
  const StartedLibrary library;
  const auto device = GetCurrentDevice();
  bool wantedOutput = false;
  device->SetIOCallback([&](unsigned long long, bool, bool wanted) { wantedOutput = wanted; });
  const StreamPtr first = CreateStream(false, 2, 44100.0f);
  device->Stop();
  device->Start();
  device->Start();

  device->RemoveStream(first);
  EXPECT_TRUE(scripted.Pull() && !wantedOutput);
  const StreamPtr second = CreateStream(false, 2, 44100.0f);
  // This stream is already gone and the next two are null, so the calls must do nothing, and must
  // not end the output that second still wants.
  device->RemoveStream(first);
  device->RemoveStream(nullptr);
  device->ResetStream(nullptr);
  EXPECT_TRUE(scripted.Pull() && wantedOutput);
  EXPECT_EQ(scripted.GetCounters().mOutputOpens, 1);
  EXPECT_EQ(scripted.GetCounters().mStarts, 1);
  EXPECT_EQ(scripted.GetCounters().mStops, 0);

  device->RemoveStream(second);
  EXPECT_EQ(device->GetIOBlockSizeForSampleRate(96000.0f), 512);
  CreateStream(false, 6, 96000.0f);
  EXPECT_EQ(scripted.GetOutputFormat(), (StreamFormat{6, 512, 96000.0f}));
  EXPECT_EQ(device->GetSampleRate(), 96000.0f);
  EXPECT_TRUE(scripted.Pull());

  device->Stop();
  EXPECT_FALSE(scripted.Pull());
  device->Start();
  EXPECT_EQ(scripted.GetCounters().mOutputOpens, 2);
}

TEST(DeviceTest, ADeviceWithItsOwnRateAndPaceKeepsThem) {
  ScriptedDevice scripted({.mFixedSampleRate = true, .mAlwaysRunning = true});
  const StartedLibrary library;
  const auto device = GetCurrentDevice();
  CreateStream(false, 2, 24000.0f);
  device->Stop();
  // The stream's 24000 does not change the device's rate. Half the rate takes half the block, 512
  // / 2 = 256, so a block lasts about 10.7 ms at both. Blocks come even after Stop.
  EXPECT_EQ(device->GetSampleRate(), 48000.0f);
  EXPECT_EQ(device->GetIOBlockSize(), 512);
  EXPECT_EQ(device->GetIOBlockSizeForSampleRate(24000.0f), 256);
  EXPECT_EQ(scripted.Pull().mSamples, 256);
}

TEST(DeviceTest, SwappingTheCallbackLosesNoBlockAndWaitsForTheOldOne) {
  ScriptedDevice scripted({.mAlwaysRunning = true});
  const StartedLibrary library;
  const auto device = GetCurrentDevice();
  // Plain on purpose: only the swap orders the I/O thread's writes before this thread's reads.
  std::vector<long> calls(60);
  std::atomic<long> totalCalls = 0;
  const auto counter = [&](long& count) {
    return [&count, &totalCalls](unsigned long long, bool, bool) {
      // Raised before count, so the main thread may see it while this call is still running. The
      // swap then has to wait for the call to end, or reading the old count would race with it.
      ++totalCalls;
      ++count;
    };
  };
  device->SetIOCallback(counter(calls[0]));
  std::atomic<bool> done = false;
  long pulls = 0;
  std::thread io([&] {
    for (; !done; ++pulls) scripted.Pull();
  });

  long settledCalls = 0;
  for (std::size_t i = 1; i < calls.size(); ++i) {
    for (const long seen = totalCalls; totalCalls == seen;) std::this_thread::yield();
    EXPECT_TRUE(device->SetIOCallback(counter(calls[i])));
    settledCalls += calls[i - 1];
  }
  done = true;
  io.join();
  // Compared after the join, since the I/O thread may change pulls and the last count until then.
  // A pull that met no callback during a swap would leave the sum short.
  EXPECT_EQ(settledCalls + calls.back(), pulls);
}

TEST(DeviceTest, TheClockCountsTheBlocksPlayedOnEveryClass) {
  for (const bool mme : {false, true}) {
    ScriptedDevice scripted({.mClassID = mme ? kDeviceClassMME : MakeDeviceClassID("test"),
                             .mBlockSize = 480,
                             .mOutputLatency = 720});
    const StartedLibrary library;
    const auto device = GetCurrentDevice();
    // Starts as the wrong answer, so a callback that never ran fails the check below.
    bool flag = !mme;
    device->SetIOCallback([&](unsigned long long, bool isMME, bool) { flag = isMME; });
    unsigned long long stamp = 0;
    EXPECT_EQ(device->GetClockTime(stamp), 0.0);
    EXPECT_NE(stamp, 0U);

    for (int run = 0; run < 2; ++run) {
      device->Start();
      const double beforeFirstBlock = device->GetClockTime(stamp);
      // A started clock moves a tiny step even before a block is played. The upper bound also
      // shows that the second run gets nothing left over from the first.
      EXPECT_TRUE(beforeFirstBlock > 0.0 && beforeFirstBlock < 1e-9);
      for (int i = 0; i < 3; ++i) scripted.Pull();
      device->Stop();
      // Three blocks of 480 at 48000 are 1440 / 48000 = 0.03 s. The output latency of 720 samples
      // does not enter.
      EXPECT_NEAR(device->GetClockTime(stamp), 0.03, 1e-9);
    }
    EXPECT_EQ(flag, mme);
  }
}

TEST(DeviceTest, InputOpensOnRequestAndFollowsItsMap) {
  ScriptedDevice scripted({.mInputChannels = 4});
  const StartedLibrary library;
  const auto device = GetCurrentDevice();
  ChannelMap map = ChannelMap::CreateDefaultChannelMap(1);
  map.SetChannel(0, 2);
  const StreamPtr input = device->CreateStream(true, map, 8000.0f);
  device->Start();
  EXPECT_FALSE(scripted.IsInputOpen());
  EXPECT_THAT(ReadMono(input, 4), ElementsAre());
  EXPECT_LE(input->GetBufferSize(), device->GetIOBlockSize());

  device->PrepareInput();
  scripted.FeedInput({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  device->PrepareInput();
  EXPECT_EQ(input->GetNumberOfAvailableSamples(), 3);
  EXPECT_THAT(ReadMono(input, 2), ElementsAre(7, 8));
  device->ResetStream(input);
  EXPECT_THAT(ReadMono(input, 2), ElementsAre());

  // A reader that is late finds the newest two seconds.
  const Samples many = Count(0, 20000);
  scripted.FeedInput({many, many, many});
  // Two seconds at 8000 are 16000 samples, so of 0 to 19999 the first 4000 are gone.
  EXPECT_EQ(ReadMono(input, 20000), Count(4000, 16000));

  // What nobody read in one run does not open the next one's recording.
  scripted.FeedInput({many, many, many});
  device->Stop();
  device->Start();
  device->PrepareInput();
  EXPECT_EQ(input->GetNumberOfAvailableSamples(), 0);
  EXPECT_EQ(scripted.GetCounters().mOutputOpens, 1);
}

TEST(DeviceTest, InputOutlastsItsStreamOnlyOnAStartedDevice) {
  ScriptedDevice scripted;
  const StartedLibrary library;
  const auto device = GetCurrentDevice();
  StreamPtr input = CreateStream(true, 2);
  device->PrepareInput();
  for (const bool started : {true, false}) {
    started ? device->Start() : device->Stop();
    // PrepareInput was called once, before the loop. On a started device that request survives the
    // closing of the input, so the next stream opens it again; on a stopped device the next stream
    // leaves it closed.
    device->RemoveStream(input);
    EXPECT_FALSE(scripted.IsInputOpen());
    input = CreateStream(true, 2);
    EXPECT_EQ(scripted.IsInputOpen(), started);
  }
}

TEST(DeviceTest, AReaderGetsWholeRunsInOrderWhileInputOverflowsAndIsReset) {
  constexpr long kChunk = 150;
  constexpr long kTotal = 4000 * kChunk;
  ScriptedDevice scripted;
  const StartedLibrary library;
  const auto device = GetCurrentDevice();
  // At 100 samples a second, two seconds hold only 200, so a second unread chunk of 150 already
  // overflows. The numbers stay below 600000, which a float holds exactly.
  const StreamPtr input = CreateStream(true, 1, 100.0f);
  device->PrepareInput();

  std::atomic<bool> done = false;
  std::thread feeder([&] {
    for (long i = 0; i < kTotal; i += kChunk)
      scripted.FeedInput({Count(static_cast<float>(i), kChunk)});
    done = true;
  });
  std::thread reader([&] {
    for (float next = 0; !done;) {
      const Samples run = ReadMono(input, 64);
      if (run.empty()) continue;
      // Numbers may be missing between two reads, after an overflow or a reset, but must not
      // repeat. Within one read they must follow on without a gap.
      ASSERT_GE(run.front(), next);
      ASSERT_EQ(run, Count(run.front(), run.size()));
      next = run.back() + 1;
    }
  });
  for (; !done; std::this_thread::yield()) device->ResetStream(input);
  feeder.join();
  reader.join();
}

}  // namespace
}  // namespace orvaudiodevice
