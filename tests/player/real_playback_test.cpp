// A player on the real device, into a real sound server. A stall of the machine may leave a gap in
// the sound, so this looks at which samples came and in what order.
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <orvplayer/orvplayer.h>

#include "support/heard.h"
#include "support/memory_audio_file.h"
#include "support/sound_server.h"
#include "support/wait.h"

namespace orvtest {
namespace {

// Both the sample rate and the number of samples in a second, so positions can be written as
// multiples of it.
constexpr long long kSecond = 48000;
// Far beyond anything that could be played before the seek, so a stretch shows by its position on
// which side of the seek it belongs.
constexpr long long kSeekTarget = 200 * kSecond;
constexpr long long kEnd = kSeekTarget + kSecond;

// Runs in the child process of the death test. It exits without stopping the player or calling
// Terminate, so the clean-up at exit meets a device that is still playing. The exit code also
// tells whether play had really begun.
[[noreturn]] void ExitWhilePlaying() {
  orvplayer::Initialize(true, true);
  const auto player = orvplayer::PlayerFactory::Create(440, kSecond, kEnd);
  player->Activate();
  player->Start();
  std::exit(ServeUntil([&] { return player->GetPosition() > 0; }) ? EXIT_SUCCESS : EXIT_FAILURE);
}

TEST(RealPlaybackDeathTest, AHostMayExitWhilePlaying) {
  const SoundServer server;
  EXPECT_EXIT(ExitWhilePlaying(), testing::ExitedWithCode(EXIT_SUCCESS), "");
}

TEST(RealPlayback, PlaysPausesResumesSeeksAndStopsAtTheEnd) {
  SoundServer server;
  server.StartRecording();
  orvplayer::Initialize(true, true);
  // A null device would let the player run, but nothing would reach the server's recording.
  ASSERT_FALSE(orvaudiodevice::IsNullAudioDevice(false));
  const auto audio = boost::make_shared<PositionRenderer>(kSecond, 2);
  const auto player = orvplayer::PlayerFactory::Create(audio, audio->GetOptions(), nullptr, nullptr,
                                                       {25, 1}, {kEnd, kSecond});
  const auto playTo = [&](long long position) {
    return ServeUntil([&] { return player->GetPosition() >= position; });
  };

  // Without this the wait for the player to stop by itself at kEnd would not be met.
  player->SetStopAtEndTime(true);
  player->Activate();
  player->Start();
  ASSERT_TRUE(playTo(kSecond / 4));
  player->Pause();
  const long long pausedAt = player->GetPosition();
  player->Unpause();
  ASSERT_TRUE(playTo(pausedAt + kSecond / 2));
  player->SetPosition(kSeekTarget);
  ASSERT_TRUE(ServeUntil([&] { return player->GetPosition() == kEnd && !player->IsPlaying(); }));
  const std::size_t recorded = server.GetRecording()[0].size();
  // Waits until another quarter of a second has been recorded, so that sound still on its way when
  // the player stopped is in the recording before Terminate.
  ASSERT_TRUE(WaitUntil([&] { return server.GetRecording()[0].size() > recorded + kSecond / 4; }));
  orvplayer::Terminate();

  const std::vector<Stretch> stretches = FindStretches(server.GetRecording()[0], 64);
  SCOPED_TRACE(testing::PrintToString(stretches) + ", paused at " + std::to_string(pausedAt));
  ASSERT_FALSE(stretches.empty());
  EXPECT_EQ(stretches.front().mFirst, 0);
  EXPECT_EQ(stretches.back().mEnd, kEnd);
  // Some stretch must go on past the pause and be cut off by the seek, which shows that the
  // resumed sound was heard.
  EXPECT_TRUE(std::ranges::any_of(stretches, [&](const Stretch& stretch) {
    return stretch.mEnd > pausedAt && stretch.mEnd < kSeekTarget;
  }));

  // What was on its way to the speaker at the pause is played again, and nothing else is.
  int repeats = 0;
  for (std::size_t index = 1; index < stretches.size(); ++index) {
    // A stretch that begins at or after the end of the one before is a gap or the seek, and both
    // are allowed. Only a step back counts as a repeat.
    if (stretches[index].mFirst >= stretches[index - 1].mEnd) continue;
    EXPECT_GE(stretches[index].mFirst, pausedAt);
    ++repeats;
  }
  EXPECT_LE(repeats, 1);
}

TEST(RealPlayback, ALostServerEndsTheStreamingOnceAndStopsThePlayer) {
  SoundServer server;
  orvplayer::Initialize(true, true);
  ASSERT_FALSE(orvaudiodevice::IsNullAudioDevice(false));
  const auto player = orvplayer::PlayerFactory::Create(440, kSecond, kEnd);
  std::vector<std::string> signals;
  player->GetStreamingStateChangedSignal().connect(
      [&](bool on) { signals.emplace_back(on ? "Streaming(true)" : "Streaming(false)"); });
  player->GetStoppedSignal().connect([&](const auto&) { signals.emplace_back("Stopped"); });
  player->Activate();
  player->Start();
  ASSERT_TRUE(ServeUntil([&] { return player->GetPosition() > kSecond / 10; }));

  server.Kill();
  ASSERT_TRUE(ServeUntil([] { return orvaudiodevice::IsNullAudioDevice(false); }));
  // Delivers whatever still waits for the main thread, so that a signal sent twice would show in
  // the exact comparison below.
  orvplayer::MainThread::Flush();
  EXPECT_EQ(signals, (std::vector<std::string>{"Streaming(true)", "Streaming(false)", "Stopped"}));
  // The player must not merely be waiting to start again either.
  EXPECT_FALSE(player->IsPlaying() || player->WillRestart());
  orvplayer::Terminate();
}

// A player on the server whose master stream records into memory, with the input that a host
// hands over. The server's input is its own output, so the samples of a take say when they were
// recorded.
struct TakeRig {
  TakeRig() {
    orvplayer::Initialize(true, true);
    mPlayer = orvplayer::PlayerFactory::Create(mAudio, mAudio->GetOptions(), nullptr, nullptr,
                                               {25, 1}, {kEnd, kSecond});
    // The cast to a reference throws if the master is no audio stream, so a null pointer never
    // gets into mStream.
    mStream = &dynamic_cast<orvplayer::AudioPlaybackStream&>(*mPlayer->GetMasterPlaybackStream());
    mStream->SetAudioInputSource(new orvplayer::AudioInputSource(
        orvmediatypes::CreateStereoChannelLayout(), kSecond, mFile));
    mPlayer->Activate();
    // Read after the activation, which decides what input the device has open.
    mInput = orvplayer::AudioDeviceRenderer::Instance().GetInputStream();
  }

  // Nothing else moves input to the stream, so a test has to call this again and again during a
  // take. Read fills the buffer before PutAudioData runs, and its result is passed on as the
  // count. One call takes at most a second of input, which is what the buffer holds.
  void PassOnInput() {
    mStream->PutAudioData(0, mInput->Read(mBuffer.GetBuffers(), 2, kSecond), mBuffer.GetBuffers());
  }

  // The first member, so the server is running before the constructor initializes the player
  // library, and it goes away only after the player and the input have been released.
  const SoundServer mServer;
  const boost::shared_ptr<PositionRenderer> mAudio =
      boost::make_shared<PositionRenderer>(kSecond, 2);
  const boost::intrusive_ptr<MemoryAudioFile> mFile = new MemoryAudioFile();
  const orvplayer::ScopedAudioBuffer mBuffer{kSecond, 2};
  boost::intrusive_ptr<orvplayer::Player> mPlayer;
  // Not owned: it points to the master stream that mPlayer holds.
  orvplayer::AudioPlaybackStream* mStream = nullptr;
  orvplayer::AudioDeviceRenderer::DeviceStreamPtr mInput;
};

TEST(RealPlayback, APunchInRecordsTheInputFromThenOn) {
  TakeRig rig;
  // Waits for the position, then records until the file has more than a quarter of a second. The
  // input is passed on only while recording, so whatever arrives between two takes stays unread in
  // the input stream.
  const auto punchInAt = [&](long long position) {
    EXPECT_TRUE(ServeUntil([&] { return rig.mPlayer->GetPosition() >= position; }));
    rig.mPlayer->Record();
    EXPECT_TRUE(ServeUntil([&] {
      rig.PassOnInput();
      return rig.mFile->GetSampleCount() > kSecond / 4;
    }));
    rig.mPlayer->StopRecord();
  };

  rig.mPlayer->Start();
  punchInAt(kSecond / 10);
  // Two seconds of input gather meanwhile. Monitoring keeps the sound going during the take.
  rig.mPlayer->SetInputMonitoring(true);
  // Two seconds ahead, so that much old input has gathered by the time of the second take.
  const long long position = rig.mPlayer->GetPosition() + 2 * kSecond;
  punchInAt(position);
  orvplayer::Terminate();

  ASSERT_EQ(rig.mFile->GetTakes().size(), 2U);
  const std::vector<Stretch> stretches = FindStretches(rig.mFile->GetTakes()[1].at(0), 64);
  ASSERT_FALSE(stretches.empty());
  // The values in the take tell when they were played. Had the take begun with the gathered input,
  // its first stretch would start about two seconds before the punch-in. The second of tolerance
  // leaves room for the way through the server.
  EXPECT_GT(stretches.front().mFirst, position - kSecond);
}

// Where each stretch begins in the recording, searched for in order.
std::vector<std::size_t> FindStarts(std::span<const float> samples,
                                    const std::vector<Stretch>& stretches) {
  std::vector<std::size_t> starts;
  std::size_t index = 0;
  // The search for a stretch goes on from the start of the one before, so the stretches must be in
  // the order in which they were heard. They must also come from these samples, as only a match
  // ends the loop.
  for (const Stretch& stretch : stretches) {
    while (samples[index] != SampleAt(stretch.mFirst)) ++index;
    starts.push_back(index);
  }
  return starts;
}

// The device plays out what it has been given before a change takes it away, and play goes on
// after the last sample that it had.
TEST(RealPlayback, AChangeOfBlockSizeRepeatsNothingAndSkipsNoMoreThanTheSilence) {
  SoundServer server;
  server.StartRecording();
  orvplayer::Initialize(true, true);
  const auto audio = boost::make_shared<PositionRenderer>(kSecond, 2);
  const auto player = orvplayer::PlayerFactory::Create(audio, audio->GetOptions(), nullptr, nullptr,
                                                       {25, 1}, {kEnd, kSecond});
  // Waits for half a second from wherever play is now, so it also shows that play goes on after a
  // change.
  const auto playOn = [&] {
    const long long position = player->GetPosition();
    return ServeUntil([&] { return player->GetPosition() >= position + kSecond / 2; });
  };
  player->Activate();
  player->Start();
  ASSERT_TRUE(playOn());
  // Each size differs from the one before, so every step is a real change.
  for (const long blockSize : {128, 512, 256, 512}) {
    ASSERT_EQ(orvaudiodevice::SetIOBlockSize(blockSize), orvaudiodevice::kErrorNone);
    ASSERT_TRUE(playOn());
  }
  player->StopSynchronous(true, true);
  orvplayer::Terminate();

  const std::vector<float> heard = server.GetRecording()[0];
  const std::vector<Stretch> stretches = FindStretches(heard, 64);
  SCOPED_TRACE(testing::PrintToString(stretches));
  // Four changes break the sound into at least five stretches.
  ASSERT_GE(stretches.size(), 5U);
  const std::vector<std::size_t> starts = FindStarts(heard, stretches);
  for (std::size_t index = 1; index < stretches.size(); ++index) {
    const Stretch& before = stretches[index - 1];
    // Stretches are given in media positions, so the length is added to the start in the recording
    // to find where the sound stops there. If a stretch of 24,000 samples starts at 1000, it ends
    // at 25,000; if the next starts at 25,600, the silence is 600 samples.
    const auto end = starts[index - 1] + static_cast<std::size_t>(before.mEnd - before.mFirst);
    const auto silence = static_cast<long long>(starts[index] - end);
    // A smaller position would be sound played twice.
    EXPECT_GE(stretches[index].mFirst, before.mEnd) << "at stretch " << index;
    // Media may be skipped only for the time that was silent: after 600 samples of silence, at
    // most 600 positions.
    EXPECT_LE(stretches[index].mFirst - before.mEnd, silence) << "at stretch " << index;
  }
}

// Nothing else records the server's monitor, so the server paces its input by ours alone.
TEST(RealPlayback, ATakeHoldsTheInputUpToItsStop) {
  TakeRig rig;
  const auto& player = rig.mPlayer;
  player->SetInputMonitoring(true);
  player->Start();
  ASSERT_TRUE(ServeUntil([&] { return player->GetPosition() >= kSecond / 2; }));
  player->Record();
  // The recording need not have begun when Record returns, so the start position is read only
  // after this.
  ASSERT_TRUE(ServeUntil([&] { return player->IsRecording(); }));
  const long long recordAt = player->GetPosition();
  ASSERT_TRUE(ServeUntil([&] {
    // Passing the input on with every look at the position keeps it from piling up during the six
    // seconds.
    rig.PassOnInput();
    return player->GetPosition() >= recordAt + 6 * kSecond;
  }));
  const long long stopAt = player->GetPosition();
  player->StopRecord();
  orvplayer::Terminate();

  const auto& takes = rig.mFile->GetTakes();
  ASSERT_EQ(takes.size(), 1U);
  const std::vector<Stretch> stretches = FindStretches(takes[0].at(0), 64);
  ASSERT_FALSE(stretches.empty());
  SCOPED_TRACE(testing::PrintToString(stretches) + ", recorded from " + std::to_string(recordAt) +
               " to " + std::to_string(stopAt));
  // The take must reach to within a quarter of a second of the stop, which allows for sound still
  // on its way through the server.
  EXPECT_GT(stretches.back().mEnd, stopAt - kSecond / 4);
  // The length is checked as well, since a take could end in the right place and still lack a part
  // before that: at least 276,000 of the 288,000 samples must be there.
  EXPECT_GT(static_cast<long long>(takes[0][0].size()), 6 * kSecond - kSecond / 4);
}

}  // namespace
}  // namespace orvtest
