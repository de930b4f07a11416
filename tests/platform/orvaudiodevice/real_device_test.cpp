// Through PortAudio and ALSA into a real sound server. A stall of the machine may leave a gap in
// the sound, so these tests look at which samples came and in what order.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.h"
#include "support/sound_server.h"

namespace orvaudiodevice {
namespace {

using orvtest::SoundServer;
using testing::ElementsAre;

constexpr long kRate = 48000;
// A float has 24 significant bits, so each whole number up to 2^24 times this power of two is
// exact, which lasts about 349 s at 48000 samples a second.
constexpr float kUnit = 1.0f / (1 << 24);

// Plays samples that say where they are: each holds its number, from 1 on, negated on the right.
class Counter {
 public:
  Counter() {
    // Set in the body, when the stream and the buffers already exist, because the callback uses
    // them. It also holds this, so a Counter must not be copied.
    GetCurrentDevice()->SetIOCallback([this](unsigned long long, bool, bool) { WriteBlock(); });
  }
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  // The swap waits for a running callback, and this body runs before the members are destroyed, so
  // no block is written from freed buffers.
  ~Counter() { GetCurrentDevice()->SetIOCallback({}); }

  std::atomic<long> mWritten = 0;

 private:
  void WriteBlock() {
    const long samples = GetCurrentDevice()->GetIOBlockSize();
    for (long i = 0; i < samples; ++i) {
      mLeft[i] = static_cast<float>(mWritten + i + 1) * kUnit;
      mRight[i] = -mLeft[i];
    }
    float* buffers[] = {mLeft.data(), mRight.data()};
    mStream->Write(buffers, 2, samples);
    mWritten += samples;
  }

  const StreamPtr mStream = CreateStream(false, 2);
  // Sized for the largest block, since a test changes the block size while a Counter lives. mRight
  // copies mLeft and so must be declared after it.
  std::vector<float> mLeft = std::vector<float>(GetMaximalIOBlocksize());
  std::vector<float> mRight = mLeft;
};

// The numbers that a Counter's sound holds, without the silences. They must be exact, and rise.
std::vector<long> Decode(const SoundServer::Recording& sound) {
  std::vector<long> numbers;
  for (std::size_t i = 0; i < sound[0].size(); ++i) {
    const long number = std::lround(sound[0][i] / kUnit);
    // Scaling back must give the very same float, and the right channel its negative, so a sound
    // that was scaled or mixed on its way fails. Zeros pass as silence, and numbers may be skipped
    // but not repeated.
    const bool exact =
        static_cast<float>(number) * kUnit == sound[0][i] && sound[1][i] == -sound[0][i];
    if (!exact || (number != 0 && !numbers.empty() && number <= numbers.back())) {
      ADD_FAILURE() << "wrong sample " << number << " at " << i;
      break;
    }
    if (number != 0) numbers.push_back(number);
  }
  return numbers;
}

long GetLastHeard(const SoundServer& server) {
  const std::vector<float> left = server.GetRecording()[0];
  // The numbers rise, so the highest sample on the left is the newest.
  return std::lround(std::ranges::max(left) / kUnit);
}

bool WaitUntilHeard(const SoundServer& server, long number) {
  return WaitUntil([&] { return GetLastHeard(server) >= number; });
}

TEST(RealDeviceTest, PlaysEachRunInOrderFromItsFirstSample) {
  SoundServer server;
  server.StartRecording();
  const StartedLibrary library;
  ASSERT_FALSE(IsNullAudioDevice(false));
  const auto device = GetCurrentDevice();
  Counter counter;

  std::vector<long> firsts;
  for (const long blockSize : {512, 512, 32, 4096}) {
    SetIOBlockSize(blockSize);
    // A small block buys a short latency. The default and larger ones keep their headroom.
    const bool small = blockSize < 512;
    // Latency is in samples: between 480 and 1200 (10 to 25 ms) for a block of 32, and between
    // 2400 and 4800 (50 to 100 ms) for 512 and 4096.
    EXPECT_GT(device->GetLatency(false), small ? kRate / 100 : kRate / 20);
    EXPECT_LT(device->GetLatency(false), small ? kRate / 40 : kRate / 10);
    firsts.push_back(counter.mWritten + 1);
    device->Start();
    ASSERT_TRUE(WaitUntilHeard(server, firsts.back() + kRate / 4));
    device->Stop();
  }

  const std::vector<long> heard = Decode(server.GetRecording());
  for (const long first : firsts) EXPECT_TRUE(std::ranges::binary_search(heard, first)) << first;
  // Each run waited until its number 12000 was heard; asking for an average of 6000 a run leaves
  // room for gaps.
  EXPECT_GT(std::ssize(heard), std::ssize(firsts) * kRate / 8);
}

TEST(RealDeviceTest, TheClockKeepsUpWithTheSamplesAndNeverOutrunsThem) {
  const SoundServer server;
  const StartedLibrary library;
  const auto device = GetCurrentDevice();
  const Counter counter;
  const long latency = device->GetLatency(false);
  unsigned long long stamp = 0;
  double clock = device->GetClockTime(stamp);
  device->Start();

  EXPECT_TRUE(WaitUntil([&] {
    const double step = device->GetClockTime(stamp);
    clock += step * kRate;
    const auto written = static_cast<double>(counter.mWritten);
    EXPECT_GT(step, 0.0);
    // The clock is read before mWritten, which can only have grown since, so a delay between the
    // two reads cannot break this limit.
    EXPECT_LT(clock, written + 2.0 * static_cast<double>(latency));
    return written > kRate && std::abs(clock - written) < 512;
  }));
}

TEST(RealDeviceTest, ReadsItsOwnOutputBackAsInput) {
  const SoundServer server;
  const StartedLibrary library;
  const auto device = GetCurrentDevice();
  const Counter counter;
  const StreamPtr input = CreateStream(true, 2);
  device->Start();
  ASSERT_TRUE(WaitUntil([&] { return counter.mWritten > kRate / 10; }));
  EXPECT_EQ(input->GetNumberOfAvailableSamples(), 0);
  device->PrepareInput();

  SoundServer::Recording sound(2);
  EXPECT_TRUE(WaitUntil([&] {
    float chunk[2][1000];
    float* buffers[] = {chunk[0], chunk[1]};
    const long count = input->Read(buffers, 2, 1000);
    for (const int c : {0, 1}) sound[c].insert(sound[c].end(), chunk[c], chunk[c] + count);
    // Decode reports a wrong sample itself, and HasFailure then ends the wait at once instead of
    // at the deadline.
    return HasFailure() || Decode(sound).size() > kRate / 2;
  }));
}

TEST(RealDeviceTest, SurroundChannelsReachTheSpeakersOfTheirLabels) {
  SoundServer server(kRate, 6);
  server.StartRecording();
  const StartedLibrary library;
  const auto layout = orvmediatypes::CreateDefaultChannelLayout(6);
  ChannelMap map = ChannelMap::CreateDefaultChannelMap(6);
  std::vector<std::vector<float>> levels;
  std::vector<float*> buffers;
  for (long c = 0; c < 6; ++c) {
    const auto label = layout[c].GetChannelLabel();
    map.SetChannel(c, GetDeviceChannelMap(false).GetDeviceChannelIndexForChannelLabel(label));
    // When levels grows it moves the inner vectors, and a moved vector keeps its storage, so the
    // pointers taken earlier stay valid. The levels 1/8 to 6/8 are exact floats and all differ, so
    // swapped channels show.
    buffers.push_back(levels.emplace_back(512, static_cast<float>(c + 1) / 8).data());
  }
  const auto device = GetCurrentDevice();
  const StreamPtr stream = device->CreateStream(false, map, kRate);
  device->SetIOCallback(
      [&](unsigned long long, bool, bool) { stream->Write(buffers.data(), 6, 512); });
  device->Start();
  EXPECT_TRUE(WaitUntilHeard(server, 1));
  device->Stop();

  const SoundServer::Recording sound = server.GetRecording();
  for (long c = 0; c < 6; ++c) EXPECT_EQ(std::ranges::max(sound[c]), levels[c][0]) << c;
}

TEST(RealDeviceTest, AServerThatDiesIsALostDeviceAndItsSuccessorCanBeLoaded) {
  SoundServer server;
  const StartedLibrary library;
  const auto device = GetCurrentDevice();
  for (const bool inMidPlay : {true, false}) {
    const Counter counter;
    const StreamPtr input = CreateStream(true, 2);
    device->PrepareInput();
    device->Start();
    ASSERT_TRUE(WaitUntil([&] { return counter.mWritten > kRate / 10; }));

    MessageLog log;
    if (!inMidPlay) device->Stop();
    server.Kill();
    // In the first round the server dies during play and the device is not stopped before this
    // call. In the second it dies while the device is stopped, so the loss has to come out without
    // a running stream.
    device->Start();
    ASSERT_TRUE(WaitUntil([] { return IsNullAudioDevice(false); }));
    EXPECT_THAT(log.mLines, ElementsAre("begin 0 alsa", "end 0 null"));

    server.Restart();
    // The next round uses the device pointer from before the loss, so the reload must leave that
    // same object current.
    ASSERT_EQ(LoadDefaultDevice(), kErrorNone);
  }
}

TEST(RealDeviceTest, StopAndStartDoNotWaitForAFrozenServer) {
  SoundServer server;
  const StartedLibrary library;
  const auto device = GetCurrentDevice();
  const Counter counter;
  device->Start();
  ASSERT_TRUE(WaitUntil([&] { return counter.mWritten > 0; }));
  server.Freeze();
  // No time is measured: a call that waited for the frozen server would hang the test here.
  for (int i = 0; i < 100; ++i) {
    device->Stop();
    device->Start();
  }
  server.Kill();
  EXPECT_TRUE(WaitUntil([] { return IsNullAudioDevice(false); }));
}

TEST(RealDeviceTest, StartUpPrintsNothingWithOrWithoutAServer) {
  const auto startUp = [] {
    testing::internal::CaptureStderr();
    const StartedLibrary library;
    CreateStream(false, 2);
    // Evaluated before library is destroyed, so what Shutdown prints is not part of the result.
    return testing::internal::GetCapturedStderr();
  };
  SoundServer server;
  EXPECT_EQ(startUp(), "");
  server.Kill();
  EXPECT_EQ(startUp(), "");
}

TEST(RealDeviceTest, AProcessMayExitWhilePlaying) {
  // The dying process starts afresh, and inherits the server.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<SoundServer> server;
  if (!testing::internal::InDeathTestChild()) server = std::make_unique<SoundServer>();
  const auto playAndExit = [] {
    const StartedLibrary library;
    const Counter counter;
    GetCurrentDevice()->Start();
    // std::exit does not unwind the stack, so neither counter nor library is destroyed, and the
    // process ends with the device started and its callback in place.
    std::exit(WaitUntil([&] { return counter.mWritten > kRate / 10; }) ? 0 : 1);
  };
  EXPECT_EXIT(playAndExit(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvaudiodevice
