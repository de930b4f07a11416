// Which stream is heard, on which outputs, and what is opened for input.
#include <boost/make_shared.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/player_rig.h"

namespace orvtest {
namespace {

using orvplayer::AudioDeviceRenderer;
using testing::ElementsAre;
using Label = orvmediatypes::AudioChannelLabel;

// What an output carries, besides a channel of the stream.
constexpr long kSilence = -1;
// What an extra output carries when no channel of the stream is routed to it. Like kSilence it is
// negative, so it cannot be mistaken for a channel index.
constexpr long kMean = -2;

// The result is compared exactly, so the mean is summed in float, in channel order, and divided
// once at the end.
float Expected(long long position, long source, long channels) {
  if (source != kMean) return source == kSilence ? 0 : SampleAt(position, source);
  float sum = 0;
  for (long channel = 0; channel < channels; ++channel) sum += SampleAt(position, channel);
  return sum / static_cast<float>(channels);
}

// `sources` says for each open output what it carries, and `from` is the media position of the
// first sample heard. A failed assertion leaves only this function, not the test that called it.
void ExpectOutputs(const Heard& heard, const std::vector<long>& sources, long channels,
                   long long from = 0) {
  ASSERT_EQ(heard.mChannels.size(), sources.size());
  for (std::size_t output = 0; output < sources.size(); ++output) {
    long long position = from;
    for (const float sample : heard.mChannels[output]) {
      ASSERT_EQ(sample, Expected(position, sources[output], channels))
          << "output " << output << " at " << position;
      ++position;
    }
  }
}

// The using-declaration makes the inherited member nameable from the tests. A pointer to it formed
// through this struct still has the type of a member of AudioPlaybackStream, so it can be called
// on any such stream and no object of this struct is needed.
struct FormatAccess : orvplayer::AudioPlaybackStream {
  using AudioPlaybackStream::SetAudioOutputFormat;
};

TEST(Routing, EachOutputGetsItsChannelSampleForSample) {
  struct Case {
    const char* mName;
    std::vector<Label> mLayout;
    long mOutputs;
    std::set<long> mExtra;
    // One entry for each output that is opened, which may be fewer than the device has: mono on
    // six outputs opens two.
    std::vector<long> mSources;
    bool mStreamHasLayout = false;  // The factory takes only the channel count from a layout.
  };
  const std::vector<Label> stereo{Label::kLeft, Label::kRight};
  const std::vector<Label> three{Label::kLeft, Label::kRight, Label::kCenter};
  const std::vector<Label> six{Label::kLeft,         Label::kRight,        Label::kCenter,
                               Label::kLowFrequency, Label::kLeftSurround, Label::kRightSurround};
  // "by label" sends channel 0 to output 5 and channel 1 to output 0, with -1 for the silent
  // outputs between. With labels of kNone the channels go by position. In "extra outputs" the
  // device has eight, but seven are opened, up to the highest extra one. Output 1 already carries
  // a channel and keeps it, while 4 and 6 get the mean. The mean of a mono stream is its one
  // channel, hence 0 for the extra output of "mono with an extra output". Extra outputs that are
  // negative or beyond the device are ignored.
  const Case cases[] = {
      {"mono on one output", {Label::kMono}, 1, {}, {0}},
      {"mono on two", {Label::kMono}, 2, {}, {0, 0}},
      {"mono on six", {Label::kMono}, 6, {}, {0, 0}},
      {"mono labelled centre", {Label::kCenter}, 6, {}, {0, 0}},
      {"stereo", stereo, 2, {}, {0, 1}},
      {"stereo on one output", stereo, 1, {}, {0}},
      {"six", six, 6, {}, {0, 1, 2, 3, 4, 5}},
      {"six on two", six, 2, {}, {0, 1}},
      {"by label", {Label::kRightSurround, Label::kLeft}, 6, {}, {1, -1, -1, -1, -1, 0}, true},
      {"by position", {Label::kNone, Label::kNone, Label::kNone}, 6, {}, {0, 1, 2}},
      {"extra outputs", three, 8, {1, 4, 6}, {0, 1, 2, kSilence, kMean, kSilence, kMean}},
      {"mono with an extra output", {Label::kMono}, 4, {3}, {0, 0, kSilence, 0}},
      {"extra outputs that the device lacks", stereo, 2, {-3, 9}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    const long channels = std::ssize(c.mLayout);
    PlayerRig rig({.mDevice = {.mOutputChannels = c.mOutputs}, .mChannels = channels});
    const conduit::AudioRenderOptions options(
        orvmediatypes::kRenderQualityHigh, {48000, 1},
        orvmediatypes::AudioChannelLayout(c.mLayout.begin(), c.mLayout.end()));
    // Replaces the rig's own player with one made from the layout of the case.
    rig.mPlayer =
        orvplayer::PlayerFactory::Create(rig.mAudio, options, nullptr, nullptr, {25, 1}, 60);
    // The pointer to member gets past the access rules, so the stream can be given the labels as
    // well as the channel count.
    if (c.mStreamHasLayout) {
      (rig.GetAudioStream().*&FormatAccess::SetAudioOutputFormat)(
          orvmediatypes::AudioFormat::CreateAudioFormat(options.GetChannelLayout(), 48000));
    }
    rig.GetAudioStream().SetExtraDeviceChannelOutput(c.mExtra, false);
    // The layout and the extra outputs are set before this, so that no block is played with
    // another routing.
    rig->Activate();
    rig.Start();
    ExpectOutputs(rig.Play(80), c.mSources, channels);
  }
}

TEST(Routing, AChangeDuringPlayLosesNoSampleWhenTheDeviceHasAnotherRate) {
  // 512 samples at 48000 become 470.4 at 44100, so one device block is shorter than a converted
  // stream block and the other is several times longer.
  for (const long deviceBlock : {441, 4096}) {
    PlayerRig rig({.mDevice = {.mSampleRate = 44100,
                               .mFixedSampleRate = true,
                               .mBlockSize = deviceBlock,
                               .mOutputChannels = 4},
                   .mChannels = 1});
    rig.Start();
    const Heard before = rig.Play(5);
    ExpectOutputs(before, {0, 0}, 1);

    // The change is made on a thread of its own, and the join completes it before the next block
    // is pulled.
    std::thread([&] { rig.GetAudioStream().SetExtraDeviceChannelOutput({2}, true); }).join();
    // The sound must go on at the very sample after the last one heard. The new output carries the
    // mean of a single channel, which is channel 0 again.
    ExpectOutputs(rig.Play(5), {0, 0, 0}, 1, std::ssize(before.mChannels[0]));
  }
}

TEST(Routing, MayChangeWhileTheDeviceIsInTheMiddleOfABlock) {
  PlayerRig rig({.mDevice = {.mOutputChannels = 6}});
  rig.Start();
  // Written by the device thread and read by the loop below.
  std::atomic<int> blocks = 0;
  // Declared after the rig and the counter, so its destructor stops and joins the thread before
  // either of them goes away.
  const std::jthread device([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      blocks += rig.mDevice.Pull() ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // Goes on until there have been at least 50 changes and 50 blocks, so the two threads do run
  // against each other even if one of them is slow to be scheduled.
  for (int round = 0; round < 50 || blocks < 50; ++round) {
    rig.GetAudioStream().SetExtraDeviceChannelOutput({2 + round % 4}, true);
    rig->Activate();
  }
  EXPECT_EQ(AudioDeviceRenderer::Instance().GetOutputStream()->GetNumberOfChannels(), 3);
}

// Activating the heard stream again after its rate has changed opens the device at the new rate.
TEST(Routing, ActivatingTheHeardStreamAgainTakesUpItsNewRate) {
  PlayerRig rig;
  rig.Start();
  rig.Play(4);
  rig->StopSynchronous(true, true);
  // Shows that the device was open at the old rate, so that the expectation at the end proves a
  // change.
  ASSERT_EQ(rig.mDevice.GetOutputFormat().mSampleRate, 48000.0F);
  rig.GetAudioStream().SetTimeScale(96000);
  rig->Activate();
  EXPECT_EQ(rig.mDevice.GetOutputFormat().mSampleRate, 96000.0F);
}

TEST(Routing, TheStreamLearnsTheLatenciesInItsOwnSamples) {
  const PlayerRig rig({.mDevice = {.mSampleRate = 24000,
                                   .mFixedSampleRate = true,
                                   .mOutputLatency = 1500,
                                   .mInputLatency = 750}});
  // The stream runs at 48000 and the device at 24000, so each device sample counts as two: 1500
  // becomes 3000 and 750 becomes 1500. The unscaled latency stays in device samples.
  EXPECT_EQ(rig.GetAudioStream().GetOutputLatency(), 3000);
  EXPECT_EQ(rig.GetAudioStream().GetInputLatency(), 1500);
  EXPECT_EQ(rig.GetAudioStream().GetUnscaledOutputLatency(), 1500);
}

class AllInputsStream : public orvplayer::AudioPlaybackStream {
 public:
  bool WantsAllAvailableInputs() const override { return true; }
};

TEST(Routing, TheInputHasTheStreamsChannelsUnlessItWantsThemAll) {
  // Without any input there is no input stream at all, which counts as 0.
  const auto countInputs = [] {
    const auto input = AudioDeviceRenderer::Instance().GetInputStream();
    return input ? input->GetNumberOfChannels() : 0;
  };
  for (const long inputs : {0, 1, 6}) {
    const PlayerRig rig({.mDevice = {.mInputChannels = inputs}});
    // The rig's stream has two channels, so 0, 1 and 6 inputs give 0, 1 and 2.
    EXPECT_EQ(countInputs(), std::min(inputs, 2L));
    const boost::intrusive_ptr<AllInputsStream> stream = new AllInputsStream;
    AudioDeviceRenderer::Instance().RegisterPlaybackStream(stream);
    stream->Activate();
    EXPECT_EQ(countInputs(), inputs);
  }
}

TEST(Routing, TheInputIsOpenOnlyWhileTheActivatedPlayerWantsIt) {
  const PlayerRig rig;
  rig->SetInputMonitoring(true);
  EXPECT_TRUE(rig.mDevice.IsInputOpen());
  // This player does not ask for monitoring, so its activation closes the input. The rig's player
  // still has its wish when it is activated again, which opens the input without another call to
  // SetInputMonitoring.
  orvplayer::PlayerFactory::Create(440, 48000, 48000)->Activate();
  EXPECT_FALSE(rig.mDevice.IsInputOpen());
  rig->Activate();
  EXPECT_TRUE(rig.mDevice.IsInputOpen());
}

TEST(Activation, ADeactivatedPlayerLetsTheDeviceGoUntilItIsConnectedAgain) {
  PlayerRig rig;
  AudioDeviceRenderer& renderer = AudioDeviceRenderer::Instance();
  rig.Start();
  // Drops the signals of the start, so that the list below holds those of the deactivation alone.
  rig.TakeSignals();
  rig->Deactivate();
  EXPECT_THAT(rig.TakeSignals(), ElementsAre("Streaming(false)", "Stopped", "Deactivated"));
  EXPECT_FALSE(rig.mDevice.IsRunning());
  EXPECT_FALSE(renderer.GetPlayer() || renderer.GetAudioPlaybackStream() ||
               renderer.GetOutputStream() || renderer.GetInputStream());

  // The deactivation also disconnected the player, so it has to be connected again before it is
  // activated.
  renderer.ConnectToPlayer(rig.mPlayer);
  rig->Activate();
  rig.Start();
  // Play begins again at 0 and not where the deactivation cut it off: four blocks in one unbroken
  // stretch.
  EXPECT_THAT(rig.Play(4).GetStretches(), ElementsAre(Stretch{0, 4 * 512}));
}

// A player created beside the rig's, which is then connected, activated and started with its stop
// at the end (a creation connects the new player).
boost::intrusive_ptr<orvplayer::Player> StartBesideAnother(PlayerRig& rig, long long end) {
  auto other = orvplayer::PlayerFactory::Create(440, 48000, end);
  // The creation above has just connected the other player, so the rig's has to be connected again
  // before it can be activated and started.
  AudioDeviceRenderer::Instance().ConnectToPlayer(rig.mPlayer);
  rig->Activate();
  rig->SetStopAtEndTime(true);
  rig.Start();
  return other;
}

// A player that another's activation silences plays on unheard, its position held where its sound
// broke off; heard again, both go on together to the end of its media, whatever the other did.
TEST(Activation, APlayerHeardAgainGoesOnInStepFromWhereItsSoundBrokeOff) {
  constexpr long long kEnd = 48'000;
  enum class Other { kIdle, kPlays, kPlaysAndStops };
  for (const Other meanwhile : {Other::kIdle, Other::kPlays, Other::kPlaysAndStops}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    PlayerRig rig({.mSeconds = {kEnd, 48'000}});
    AudioDeviceRenderer& renderer = AudioDeviceRenderer::Instance();
    const auto other = StartBesideAnother(rig, kEnd);
    Heard heard = rig.Play(20);
    ASSERT_FALSE(heard.GetStretches().empty());
    // The end of the last stretch heard, which is where the sound has to resume.
    const long long brokeOff = heard.GetStretches().back().mEnd;
    rig.TakeSignals();

    renderer.ConnectToPlayer(other);
    other->Activate();
    if (meanwhile != Other::kIdle) other->Start();
    // These 40 blocks belong to the other player's stream. They must not move the position of the
    // rig's player.
    rig.Play(40);
    if (meanwhile == Other::kPlaysAndStops) other->StopSynchronous(true, true);
    EXPECT_TRUE(rig->IsPlaying());
    // The position may trail the sound that was heard, but it may not have run ahead of it.
    EXPECT_LE(rig.GetSettledPosition(), brokeOff);

    renderer.ConnectToPlayer(rig.mPlayer);
    rig->Activate();
    const Heard again = rig.Play(10);
    // A single stretch of ten blocks from there means that the switch neither lost nor repeated a
    // sample.
    EXPECT_THAT(again.GetStretches(), ElementsAre(Stretch{brokeOff, brokeOff + 10 * 512}));
    EXPECT_NEAR(rig.GetSettledPosition(), brokeOff + 10 * 512, 512);
    heard.Append(again);
    // 100 blocks are 51,200 samples, more than the whole media, so play is certain to reach the
    // end.
    heard.Append(rig.Play(100));
    EXPECT_EQ(heard.GetStretches().back().mEnd, kEnd);
    // One "Streaming(false)" and one "Stopped", both from the end of the media: being silenced in
    // between sent neither.
    EXPECT_THAT(rig.TakeSignals(), ElementsAre("Activated", "Streaming(false)", "Stopped"));
  }
}

// The null device calls no I/O callback, so its clock is valid only while it streams.
TEST(Activation, OnTheNullDeviceAPlayerSwitchedBackToAfterTheOthersStopPlaysToItsEnd) {
  constexpr long long kEnd = 48'000;
  PlayerRig rig({.mDevice = {.mPluggedIn = false}, .mSeconds = {kEnd, 48'000}});
  AudioDeviceRenderer& renderer = AudioDeviceRenderer::Instance();
  const auto other = StartBesideAnother(rig, kEnd);
  // The player must really have begun before the switch, so the test waits for a tenth of its
  // media.
  ASSERT_TRUE(WaitUntil([&] { return rig->GetPosition() > kEnd / 10; }));
  renderer.ConnectToPlayer(other);
  other->Activate();
  other->Start();
  ASSERT_TRUE(ServeUntil([&] { return other->GetPosition() > kEnd / 10; }));
  // This ends the streaming, and with it the clock. Switching back has to get the clock going
  // again or the rig's player would never reach its end.
  other->StopSynchronous(true, true);

  renderer.ConnectToPlayer(rig.mPlayer);
  rig->Activate();
  EXPECT_TRUE(ServeUntil([&] { return rig->IsStopped(); }));
  EXPECT_EQ(rig->GetPosition(), kEnd);
}

// A host may give the player a master stream of its own, which the device does not play: the
// connected player's clock still runs, and play reaches its end.
TEST(Activation, AConnectedPlayerWhoseMasterIsNotHeardStillPlaysToItsEnd) {
  constexpr long long kEnd = 48'000;
  PlayerRig rig({.mSeconds = {kEnd, 48'000}});
  // This stream is neither registered nor activated with the renderer, so the device goes on
  // playing the old one. It has the same length as the media, so the end time does not change.
  rig->SetMasterPlaybackStream(new orvplayer::AudioPlaybackStream(48'000, 512, {}, kEnd, 2, true));
  rig->SetStopAtEndTime(true);
  rig.Start();
  // Nothing else drives the simulated device, so every look at the condition pulls a block to move
  // the clock on.
  EXPECT_TRUE(ServeUntil([&] {
    rig.mDevice.Pull();
    return rig->IsStopped();
  }));
  EXPECT_EQ(rig->GetPosition(), kEnd);
}

// The player that is connected but not activated, beside the one whose stream is heard, stands
// still: the device does not play its sound.
TEST(Activation, AConnectedPlayerThatIsNotHeardStandsStill) {
  PlayerRig rig;
  rig.Start();
  rig.Play(4);
  const auto other = orvplayer::PlayerFactory::Create(440, 48000, 480'000);
  // The creation has connected the other player, while the stream that is heard is still that of
  // the rig's.
  ASSERT_EQ(AudioDeviceRenderer::Instance().GetPlayer(), other);
  other->Start();
  ASSERT_TRUE(ServeUntil([&] { return other->IsPlaying(); }));
  rig.Play(100);
  // A position update that was still waiting for the main thread would arrive here and show in the
  // check.
  orvplayer::MainThread::Flush();
  EXPECT_EQ(other->GetPosition(), 0);
  other->StopSynchronous(true, true);
}

// The device takes up the pause and the resumption of the player whose sound it plays only, so a
// player that it does not play has neither wait for it: its gate never closes.
bool AwaitsDevice(const orvplayer::Player& player);
// Access is not checked for the arguments of an explicit instantiation, so the one below may name
// a private gate. Instantiating the template also defines the friend, which the declaration above
// makes callable as an ordinary function. A second instantiation with another gate would define
// the same function twice.
template <auto Gate>
struct AgreementReader {
  friend bool AwaitsDevice(const orvplayer::Player& player) { return !(player.*Gate).IsOpen(); }
};
template struct AgreementReader<&orvplayer::Player::mPauseAgreed>;

TEST(Activation, AConnectedPlayerThatIsNotHeardPausesWithoutTheDevice) {
  PlayerRig rig;
  rig.Start();
  rig.Play(4);
  const auto other = orvplayer::PlayerFactory::Create(440, 48000, 480'000);
  other->Start();
  ASSERT_TRUE(ServeUntil([&] { return other->IsPlaying(); }));
  other->Pause();
  // Read straight after the call, with nothing pulled or served in between: the pause must hold
  // without any help from the device.
  EXPECT_TRUE(other->IsPaused());
  EXPECT_FALSE(AwaitsDevice(*other));
  other->Unpause();
  EXPECT_TRUE(other->IsPlaying() && !other->IsPaused());
  EXPECT_FALSE(AwaitsDevice(*other));
  other->StopSynchronous(true, true);
}

// An explicit instantiation may name a private member.
std::size_t CountStreamConnections();
// Works like AgreementReader, but takes several members at once and adds up their sizes.
template <auto... Lists>
struct ConnectionCounter {
  friend std::size_t CountStreamConnections() {
    return ((AudioDeviceRenderer::Instance().*Lists).size() + ...);
  }
};
template struct ConnectionCounter<&AudioDeviceRenderer::mStreamActivatedConnections,
                                  &AudioDeviceRenderer::mStreamDeactivatedConnections,
                                  &AudioDeviceRenderer::mStreamReadyConnections>;

TEST(Activation, PlayersThatAreGoneLeaveNoConnectionsBehind) {
  const PlayerRig rig;
  const auto countAfterMorePlayers = [] {
    // Each player is dropped as soon as it is made.
    for (int index = 0; index < 5; ++index) orvplayer::PlayerFactory::Create(440, 48000, 1);
    return CountStreamConnections();
  };
  // The first batch gives the baseline, because the player made last may still have its
  // connections. Both counts are taken in that same state, so only connections left behind by
  // earlier players can make them differ.
  const std::size_t count = countAfterMorePlayers();
  EXPECT_EQ(countAfterMorePlayers(), count);
}

}  // namespace
}  // namespace orvtest
