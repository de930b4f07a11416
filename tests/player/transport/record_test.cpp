// Recording the device's input into the host's file.
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <orvcore/realtime.h>

#include "player/transport/editing.h"
#include "support/memory_audio_file.h"

namespace orvtest {
namespace {

using testing::AllOf;
using testing::AnyOf;
using testing::Contains;
using testing::Each;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

bool PutOnInputThread(orvplayer::AudioPlaybackStream& stream, long long count,
                      float** channels) ORV_NONBLOCKING {
  return stream.PutAudioData(0, count, channels);
}

// Gives a rig of its own an input to record, into a file that nobody looks at.
void GiveInput(PlayerRig& rig) {
  rig.GetAudioStream().SetAudioInputSource(new orvplayer::AudioInputSource(
      orvmediatypes::CreateStereoChannelLayout(), kSecond, new MemoryAudioFile()));
}

class Record : public testing::Test {
 protected:
  Record() {
    mRig.GetAudioStream().SetAudioInputSource(mInput);
    mInput->GetAudioInputSourceReadySignal().connect([this](const auto&) { ++mNumTakesReady; });
  }

  // Carries new input from the device to the stream, as a host does, and returns it.
  MemoryAudioFile::Take Sing(long blocks) {
    MemoryAudioFile::Take sung(2);
    for (long block = 0; block < blocks; ++block) {
      const MemoryAudioFile::Take fed = Feed(1);
      for (int channel : {0, 1})
        sung[channel].insert(sung[channel].end(), fed[channel].begin(), fed[channel].end());
      Carry(1);
    }
    return sung;
  }

  // New input that the device holds until the host carries it, one block at a time.
  MemoryAudioFile::Take Feed(long blocks) {
    MemoryAudioFile::Take fed(2);
    for (long block = 0; block < blocks; ++block) {
      std::vector<std::vector<float>> input(2, std::vector<float>(kBlockSize));
      for (auto& channel : input) std::iota(channel.begin(), channel.end(), mNextSample += 1000);
      EXPECT_TRUE(mRig.mDevice.FeedInput(input));
      for (int channel : {0, 1})
        fed[channel].insert(fed[channel].end(), input[channel].begin(), input[channel].end());
    }
    return fed;
  }

  void Carry(long blocks) {
    const auto device = orvplayer::AudioDeviceRenderer::Instance().GetInputStream();
    for (long block = 0; block < blocks; ++block) {
      std::vector<float> left(kBlockSize);
      std::vector<float> right(kBlockSize);
      float* channels[] = {left.data(), right.data()};
      EXPECT_TRUE(
          PutOnInputThread(mRig.GetAudioStream(), device->Read(channels, 2, kBlockSize), channels));
    }
  }

  // Starts a take, or has it pending when `pending`, makes `change` and checks that the take runs
  // on through it, unbroken.
  void ExpectOneTakeThrough(void (*change)(orvplayer::Player&), bool pending) {
    if (!pending) mRig.Start();
    mRig->Record();
    ASSERT_EQ(mRig->IsRecordPending(), pending);
    MemoryAudioFile::Take take = pending ? MemoryAudioFile::Take(2) : Sing(5);
    mRig.TakeSignals();

    change(*mRig.mPlayer);
    mRig.Settle();
    EXPECT_TRUE(mRig->IsRecording());
    const MemoryAudioFile::Take after = Sing(5);
    for (int channel : {0, 1})
      take[channel].insert(take[channel].end(), after[channel].begin(), after[channel].end());
    EXPECT_THAT(mRig.TakeSignals(), Each(Not(AnyOf("Stopped", "Streaming(false)"))));

    mRig->StopSynchronous(true, true);
    EXPECT_THAT(mFile->GetTakes(), ElementsAre(take));
  }

  float mNextSample = 0;
  int mNumTakesReady = 0;
  const boost::intrusive_ptr<MemoryAudioFile> mFile = new MemoryAudioFile();
  const boost::intrusive_ptr<orvplayer::AudioInputSource> mInput =
      new orvplayer::AudioInputSource(orvmediatypes::CreateStereoChannelLayout(), kSecond, mFile);
  PlayerRig mRig;
};

TEST_F(Record, FromAStopItMutesPlaybackAndSuspendsLooping) {
  mRig->SetLooping(true);
  mRig.TakeSignals();
  mRig->Record();
  EXPECT_THAT(mRig.Play(10).GetStretches(), IsEmpty());
  ASSERT_TRUE(mRig->IsRecording());
  EXPECT_FALSE(mRig->IsLooping());
  const MemoryAudioFile::Take take = Sing(25);
  EXPECT_THAT(mRig.TakeSignals(), Each(Not("LoopingChanged")));

  mRig->StopSynchronous(true, true);
  EXPECT_THAT(mFile->GetTakes(), ElementsAre(take));
  EXPECT_EQ(mNumTakesReady, 1);
  EXPECT_TRUE(mRig->IsLooping());
  EXPECT_THAT(mRig.TakeSignals(), Contains("LoopingChanged"));
}

TEST_F(Record, EveryPunchInIsATakeAndMonitoringKeepsPlaybackAudible) {
  mRig->SetLooping(true);
  mRig->SetInputMonitoring(true);
  mRig.Start();
  std::vector<MemoryAudioFile::Take> takes;
  for (const long blocks : {13, 3, 21}) {
    mRig->Record();
    EXPECT_FALSE(mRig->IsLooping());
    EXPECT_EQ(mRig.Play(4).GetStretches().size(), 1U);
    takes.push_back(Sing(blocks));
    mRig->StopRecord();
    EXPECT_TRUE(mRig->IsLooping());
  }
  EXPECT_TRUE(mRig->IsPlaying());
  mRig->StopSynchronous(true, true);
  EXPECT_EQ(mFile->GetTakes(), takes);
  EXPECT_EQ(mNumTakesReady, 3);
}

// The punch-in has made the device drop its input, so input that comes while the file begins the
// take belongs to it: the host's own thread carries a block meanwhile.
TEST_F(Record, APunchInTakesTheInputThatComesWhileTheFileBeginsTheTake) {
  mRig.Start();
  mRig->Record();
  const MemoryAudioFile::Take first = Sing(3);
  mRig->StopRecord();

  MemoryAudioFile::Take second;
  mFile->mOnBegin = [&] { std::jthread([&] { second = Sing(1); }).join(); };
  mRig->Record();
  const MemoryAudioFile::Take after = Sing(2);
  for (int channel : {0, 1})
    second[channel].insert(second[channel].end(), after[channel].begin(), after[channel].end());
  mRig->StopRecord();
  EXPECT_THAT(mFile->GetTakes(), ElementsAre(first, second));
}

TEST_F(Record, OnMMEATakeHoldsNoInputFromBeforeIt) {
  ScriptedDevice mme({.mClassID = orvaudiodevice::kDeviceClassMME});
  mRig.Start();
  const auto input = orvplayer::AudioDeviceRenderer::Instance().GetInputStream();
  for (int take = 0; take < 2; ++take) {
    mRig->Record();
    EXPECT_EQ(input->GetNumberOfAvailableSamples(), 0);
    mRig->StopRecord();
    EXPECT_TRUE(mme.FeedInput({{1, 2, 3}}));
  }
}

// Activating the player that is heard already changes nothing for the device, so the input that
// it holds for the host stays in the take.
TEST_F(Record, ActivatingTheHeardPlayerAgainKeepsTheInputThatTheDeviceHolds) {
  mRig.Start();
  mRig->Record();
  MemoryAudioFile::Take take = Sing(3);
  const MemoryAudioFile::Take held = Feed(2);
  mRig->Activate();
  Carry(2);
  const MemoryAudioFile::Take after = Sing(2);
  for (int channel : {0, 1}) {
    for (const auto* part : {&held, &after})
      take[channel].insert(take[channel].end(), (*part)[channel].begin(), (*part)[channel].end());
  }
  mRig->StopRecord();
  EXPECT_THAT(mFile->GetTakes(), ElementsAre(take));
}

TEST_F(Record, APunchInRunsOnPastTheEndAndSoundComesBackAfterIt) {
  mRig->SetStopAtEndTime(true);
  mRig->Start(0, kSecond, 0, false);
  mRig.Settle();
  mRig->Record();
  EXPECT_THAT(mRig.Play(300).GetStretches(), IsEmpty());
  EXPECT_TRUE(mRig->IsRecording());
  EXPECT_EQ(mRig->GetEndTime(), 60 * kSecond);
  mRig->StopRecord();
  mRig->SetEndTime(60 * kSecond);
  ExpectSoundAtPosition(mRig);
}

TEST_F(Record, APunchInRunsOnPastTheEndOfAPlayList) {
  mRig->SetPlayListData(MakePlayList({{0, kSecond / 2}, {kSecond, 2 * kSecond}}));
  mRig.Start();
  mRig->Record();
  mRig.Play(300);
  EXPECT_TRUE(mRig->IsRecording());
  EXPECT_GT(mRig->GetPosition(), 2 * kSecond);
}

// A seek drops the play list at once, so neither the sound nor the end goes by it any more.
TEST_F(Record, ATakeRunsOnPastTheEndOfAPlayListThatASeekDropped) {
  mRig->SetPlayListData(MakePlayList({{0, kSecond}, {2 * kSecond, 3 * kSecond}}));
  mRig->SetInputMonitoring(true);
  mRig->Record();
  mRig.Play(10);
  mRig->SetPosition(2 * kSecond + kSecond / 4);
  ExpectSoundAtPosition(mRig);
  mRig.Play(300);
  EXPECT_TRUE(mRig->IsRecording());
  EXPECT_GT(mRig->GetPosition(), 3 * kSecond);
}

TEST_F(Record, StopRecordDuringThePreRollLeavesPlainPlayback) {
  mRig->Record();
  mRig->StopRecord();
  ExpectSoundAtPosition(mRig);
  EXPECT_FALSE(mRig->IsRecording());
}

// A host's own stream, whose processing holds its audio back for more than a tenth of a second.
class DelayedStream : public orvplayer::AudioPlaybackStream {
 public:
  DelayedStream() : AudioPlaybackStream(kSecond, kBlockSize, {}, 10 * kSecond, 2, true) {}
  long long GetTotalDelay() const override { return kSecond / 10 + 1; }
};

struct RangeChange {
  const char* mName;
  void (*mMake)(orvplayer::Player&);

  friend void PrintTo(const RangeChange& change, std::ostream* out) { *out << change.mName; }
};

const RangeChange kRangeChanges[] = {
    {"EndTime", [](orvplayer::Player& player) { player.SetEndTime(5 * kSecond); }},
    {"LoopBackTime", [](orvplayer::Player& player) { player.SetLoopBackTime(kSecond); }},
    {"PlayRange", [](orvplayer::Player& player) { player.SetPlayRange(0, 5 * kSecond); }},
    {"Looping", [](orvplayer::Player& player) { player.SetLooping(true); }},
};

// The take is on a master that delays its audio, where a change of the range would restart play.
class RecordOnADelayedStream
    : public Record,
      public testing::WithParamInterface<std::tuple<RangeChange, bool /*pending*/>> {
 protected:
  RecordOnADelayedStream() {
    mRig.GetAudioStream().SetAudioInputSource(nullptr);
    mDelayed->SetAudioInputSource(mInput);
    mRig->SetMasterPlaybackStream(mDelayed);
  }

  const boost::intrusive_ptr<DelayedStream> mDelayed = new DelayedStream;
};

// A row's name is its change's, and says whether the record was still pending.
template <class Param>
std::string NameOf(const testing::TestParamInfo<Param>& row) {
  return std::string(std::get<0>(row.param).mName) + (std::get<1>(row.param) ? "WhilePending" : "");
}

INSTANTIATE_TEST_SUITE_P(Range, RecordOnADelayedStream,
                         testing::Combine(testing::ValuesIn(kRangeChanges), testing::Bool()),
                         NameOf<RecordOnADelayedStream::ParamType>);

TEST_P(RecordOnADelayedStream, ATakeGoesOnThroughAChangeOfTheRange) {
  const auto& [change, pending] = GetParam();
  ExpectOneTakeThrough(change.mMake, pending);
}

// A seek or a change of speed drops the play list, and a new list moves play into its region: on a
// player that does not record, each is a stop and a restart.
struct PlayListChange {
  const char* mName;
  bool mListFirst;
  void (*mMake)(orvplayer::Player&);

  friend void PrintTo(const PlayListChange& change, std::ostream* out) { *out << change.mName; }
};

const PlayListChange kPlayListChanges[] = {
    {"Position", true, [](orvplayer::Player& player) { player.SetPosition(100'000); }},
    {"Speed", true, [](orvplayer::Player& player) { player.SetSpeed(2.0F); }},
    {"NewList", false,
     [](orvplayer::Player& player) { player.SetPlayListData(MakePlayList({{0, 20 * kSecond}})); }},
    {"ListElsewhere", true,
     [](orvplayer::Player& player) {
       player.SetPlayListData(MakePlayList({{30 * kSecond, 40 * kSecond}}));
     }},
};

class RecordWithAPlayList
    : public Record,
      public testing::WithParamInterface<std::tuple<PlayListChange, bool /*pending*/>> {};

INSTANTIATE_TEST_SUITE_P(PlayList, RecordWithAPlayList,
                         testing::Combine(testing::ValuesIn(kPlayListChanges), testing::Bool()),
                         NameOf<RecordWithAPlayList::ParamType>);

TEST_P(RecordWithAPlayList, ATakeGoesOnThroughAChangeOfThePlayList) {
  const auto& [change, pending] = GetParam();
  if (change.mListFirst) {
    mRig->SetPlayListData(MakePlayList({{0, 10 * kSecond}, {20 * kSecond, 30 * kSecond}}));
  }
  ExpectOneTakeThrough(change.mMake, pending);
}

// Play goes on as before the list until the take ends, and the take holds all that was sung.
TEST_F(Record, APlayListGivenDuringATakeIsHeardAfterIt) {
  mRig->SetInputMonitoring(true);
  mRig.Start();
  mRig.Play(20);
  mRig->Record();
  MemoryAudioFile::Take take = Sing(5);
  mRig->SetPlayListData(MakePlayList({{20 * kSecond, 30 * kSecond}}));
  ExpectSoundAtPosition(mRig);
  EXPECT_LT(mRig->GetPosition(), kSecond);
  const MemoryAudioFile::Take after = Sing(5);
  for (int channel : {0, 1})
    take[channel].insert(take[channel].end(), after[channel].begin(), after[channel].end());
  mRig->StopRecord();
  mRig.Settle();
  EXPECT_THAT(mRig->GetPosition(), IsWithin(20 * kSecond, 30 * kSecond));
  ExpectSoundAtPosition(mRig);
  mRig->StopSynchronous(true, true);
  EXPECT_THAT(mFile->GetTakes(), ElementsAre(take));
}

TEST_F(Record, AfterATakeAPausedPlayerGivenAPlayListDuringItStaysPaused) {
  mRig.Start();
  mRig->Record();
  mRig.WhileDeviceRuns([&] { mRig->Pause(); });
  mRig->SetPlayListData(MakePlayList({{20 * kSecond, 30 * kSecond}}));
  mRig->StopRecord();
  mRig.Settle();
  EXPECT_TRUE(mRig->IsPaused());
  EXPECT_THAT(mRig.Play(8).GetStretches(), IsEmpty());
  mRig.WhileDeviceRuns([&] { mRig->Unpause(); });
  EXPECT_THAT(mRig.Play(8).GetStretches().at(0).mFirst, IsWithin(20 * kSecond, 30 * kSecond));
}

// A pause during a take holds play in place, as a restart would end the take. Once the take is
// over, a player whose changes restart it stays paused through them.
TEST(RecordWithLongLatency, APauseThatATakeHeldInPlaceOutlastsTheTake) {
  const std::function<void(orvplayer::Player&)> changes[] = {
      [](orvplayer::Player& player) { player.SetSpeed(2); },
      [](orvplayer::Player& player) { player.SetSpeed(-1); },
      [](orvplayer::Player& player) { player.SetPosition(20 * kSecond); },
      [](orvplayer::Player& player) { player.SetLooping(true); },
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(&change - changes);
    PlayerRig rig({.mDevice = {.mOutputLatency = kRestartLatency}});
    GiveInput(rig);
    rig.Start();
    rig.Play(20);
    rig->Record();
    rig.Play(4);
    rig.WhileDeviceRuns([&] { rig->Pause(); });
    rig->StopRecord();
    change(*rig.mPlayer);
    rig.Settle();
    EXPECT_TRUE(rig->IsPaused());
    EXPECT_THAT(rig.Play(8).mChannels, Each(Each(0.0F)));
    rig.WhileDeviceRuns([&] { rig->Unpause(); });
    EXPECT_THAT(rig.Play(40).mChannels, Contains(Contains(Not(0.0F))));
  }
}

// A punch-in while a resumption with a play list pre-rolls waits for the pre-roll. A pause then
// keeps the take waiting, and it begins with the next resumption.
TEST_F(Record, APauseWhileAPunchInWaitsForARestartKeepsTheTake) {
  mRig->SetPlayListData(MakePlayList({{0, 30 * kSecond}}));
  mRig.Start();
  mRig.Play(20);
  mRig.WhileDeviceRuns([&] { mRig->Pause(); });
  mRig->Unpause();
  ASSERT_TRUE(mRig->IsStartPending());
  mRig->Record();
  mRig.WhileDeviceRuns([&] { mRig->Pause(); });
  mRig.Settle();
  EXPECT_TRUE(mRig->IsPaused());
  EXPECT_TRUE(mRig->IsRecordPending());
  mRig.WhileDeviceRuns([&] { mRig->Unpause(); });
  mRig.Settle();
  EXPECT_TRUE(mRig->IsRecording());
  const MemoryAudioFile::Take take = Sing(4);
  mRig->StopRecord();
  EXPECT_THAT(mFile->GetTakes(), Contains(take));
}

// A take runs on past the end of the loop, and monitoring keeps playback heard there: also for a
// take from a stop, and for a punch-in while the restart of a seek pre-rolls.
TEST(RecordInALoop, PlaybackRunsOnPastTheLoopsEnd) {
  constexpr long long kLoopBack = 400'000;
  constexpr long long kEnd = 440'000;
  for (const bool fromAStop : {true, false}) {
    SCOPED_TRACE(fromAStop ? "from a stop" : "a punch-in as a seek restarts");
    PlayerRig rig({.mDevice = {.mOutputLatency = kRestartLatency}});
    GiveInput(rig);
    rig->SetInputMonitoring(true);
    rig->SetPlayRange(kLoopBack, kEnd);
    rig->SetLooping(true);
    rig->SetStartTime(kEnd - 8 * kBlockSize);
    if (!fromAStop) {
      rig.Start();
      rig.Play(20);
      rig->SetPosition(kEnd - 8 * kBlockSize);
      ASSERT_TRUE(rig->IsStartPending());
    }
    rig->Record();
    EXPECT_THAT(
        rig.Play(60).GetStretches(),
        Contains(AllOf(RunsForwardFrom(kEnd - 8 * kBlockSize),
                       testing::Field(&Stretch::mEnd, testing::Gt(kEnd + 8 * kBlockSize)))));
    EXPECT_GT(rig->GetPosition(), kEnd);
    rig->StopRecord();
    rig.Settle();
    EXPECT_TRUE(rig->IsLooping());
    EXPECT_EQ(rig->GetEndTime(), kEnd);
  }
}

// Looping turned off during a take that put it aside leaves the loop's end for after the take: in a
// take paused in place, and in one from a stop that pre-rolls.
TEST_F(Record, LoopingTurnedOffDuringATakeKeepsTheLoopsEnd) {
  constexpr long long kLoopBack = 400'000;
  constexpr long long kEnd = 600'000;
  for (const bool fromAStop : {false, true}) {
    SCOPED_TRACE(fromAStop ? "from a stop" : "paused in place");
    mRig->StopSynchronous(true, true);
    mRig->SetPlayRange(kLoopBack, kEnd);
    mRig->SetLooping(true);
    mRig->SetStartTime(kLoopBack);
    if (!fromAStop) {
      mRig.Start();
      mRig.Play(10);
    }
    mRig->Record();
    if (!fromAStop) {
      Sing(4);
      mRig.WhileDeviceRuns([&] { mRig->Pause(); });
    }
    mRig->SetLooping(false);
    mRig->StopRecord();
    mRig.Settle();
    EXPECT_EQ(mRig->GetEndTime(), kEnd);
  }
}

// A take puts looping aside until its end only: during the take looping stays off, and after it
// looping is what the host asked for last, the host's asking during the take too.
TEST_F(Record, AfterATakeLoopingIsWhatTheHostAskedForLast) {
  enum class During { kPlaying, kPausedInPlace, kPreRollFromAStop };
  const struct {
    During mDuring;
    std::vector<bool> mAsked;
  } cases[] = {
      {During::kPlaying, {}},
      {During::kPlaying, {false}},
      {During::kPausedInPlace, {false}},
      {During::kPreRollFromAStop, {false}},
      {During::kPlaying, {false, true}},
      {During::kPausedInPlace, {false, true}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(&each - cases);
    mRig->StopSynchronous(true, true);
    mRig->SetPlayRange(400'000, 600'000);
    mRig->SetLooping(true);
    mRig->SetStartTime(400'000);
    if (each.mDuring != During::kPreRollFromAStop) {
      mRig.Start();
      mRig.Play(10);
    }
    mRig->Record();
    if (each.mDuring != During::kPreRollFromAStop) Sing(4);
    if (each.mDuring == During::kPausedInPlace) mRig.WhileDeviceRuns([&] { mRig->Pause(); });
    for (const bool looping : each.mAsked) {
      mRig->SetLooping(looping);
      mRig.Settle();
    }
    EXPECT_FALSE(mRig->IsLooping()) << "during the take";
    mRig->StopRecord();
    mRig.Settle();
    EXPECT_EQ(mRig->IsLooping(), each.mAsked.empty() || each.mAsked.back());
    EXPECT_EQ(mRig->GetEndTime(), 600'000);
  }
}

// A take armed while an unseen restart pre-rolls waits for that pre-roll, and through every
// pause, seek and restart that comes before it begins.
TEST(ArmedTake, SurvivesEveryPauseSeekAndRestartBeforeItBegins) {
  const struct {
    const char* mName;
    bool mPlayList;  // Else the latency is long enough for every seek to restart play.
    std::function<void(PlayerRig&)> mGestures;
  } cases[] = {
      {"pause", true,
       [](PlayerRig& rig) {
         rig.WhileDeviceRuns([&] { rig->Pause(); });
         rig.WhileDeviceRuns([&] { rig->Unpause(); });
       }},
      {"pause", false,
       [](PlayerRig& rig) {
         rig.WhileDeviceRuns([&] { rig->Pause(); });
         rig.WhileDeviceRuns([&] { rig->Unpause(); });
       }},
      {"pause, seek", false,
       [](PlayerRig& rig) {
         rig.WhileDeviceRuns([&] { rig->Pause(); });
         rig->SetPosition(10 * kSecond);
         rig.WhileDeviceRuns([&] { rig->Unpause(); });
       }},
      {"pause, reverse", false,
       [](PlayerRig& rig) {
         rig.WhileDeviceRuns([&] { rig->Pause(); });
         rig->SetSpeed(-1);
         rig.WhileDeviceRuns([&] { rig->Unpause(); });
       }},
      {"pause twice", true,
       [](PlayerRig& rig) {
         rig.WhileDeviceRuns([&] { rig->Pause(); });
         rig.WhileDeviceRuns([&] { rig->Unpause(); });
         rig.WhileDeviceRuns([&] { rig->Pause(); });
         rig.WhileDeviceRuns([&] { rig->Unpause(); });
       }},
      {"seek", false, [](PlayerRig& rig) { rig->SetPosition(10 * kSecond); }},
      {"seek, pause", true,
       [](PlayerRig& rig) {
         rig->SetPosition(10 * kSecond);
         rig.WhileDeviceRuns([&] { rig->Pause(); });
         rig.WhileDeviceRuns([&] { rig->Unpause(); });
       }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(std::string(each.mName) + (each.mPlayList ? " with a play list" : ""));
    PlayerRig rig({.mDevice = {.mOutputLatency = each.mPlayList ? 0 : kRestartLatency}});
    GiveInput(rig);
    if (each.mPlayList) rig->SetPlayListData(MakePlayList({{0, 30 * kSecond}}));
    rig.Start();
    rig.Play(20);
    rig->SetPosition(5 * kSecond);
    ASSERT_TRUE(rig->IsStartPending());
    rig->Record();
    ASSERT_TRUE(rig->IsRecordPending());
    each.mGestures(rig);
    rig.Settle();
    EXPECT_TRUE(rig->IsRecording());
    rig.Play(20);
    EXPECT_TRUE(rig->IsRecording());
  }
}

// A take that waited for a restart and a pause runs past the loop's end too, and the loop comes
// back after it.
TEST(RecordWithLongLatency, APendingTakeKeptThroughAPauseRunsPastTheLoopsEnd) {
  constexpr long long kLoopBack = 400'000;
  constexpr long long kEnd = 440'000;
  PlayerRig rig({.mDevice = {.mOutputLatency = kRestartLatency}});
  GiveInput(rig);
  rig->SetPlayRange(kLoopBack, kEnd);
  rig->SetLooping(true);
  rig->SetStartTime(kEnd - 30 * kBlockSize);
  rig.Start();
  rig.Play(4);
  rig.WhileDeviceRuns([&] { rig->Pause(); });
  rig->Unpause();
  ASSERT_TRUE(rig->IsStartPending());
  rig->Record();
  rig.WhileDeviceRuns([&] { rig->Pause(); });
  rig.WhileDeviceRuns([&] { rig->Unpause(); });
  rig.Settle();
  rig.Play(80);
  EXPECT_TRUE(rig->IsRecording());
  EXPECT_FALSE(rig->IsLooping());
  EXPECT_GT(rig->GetPosition(), kEnd);
  rig->StopRecord();
  rig.Settle();
  EXPECT_TRUE(rig->IsLooping());
  EXPECT_EQ(rig->GetEndTime(), kEnd);
}

// A take runs on past the end of the range; paused and resumed there, it leaves the range alone.
TEST_F(Record, ATakePausedPastTheEndAndResumedKeepsTheRange) {
  constexpr long long kLoopBack = 489'760;
  constexpr long long kEnd = 510'240;
  mRig->Start(500'000, kEnd, kLoopBack, false);
  mRig.Settle();
  mRig->Record();
  ASSERT_TRUE(ServeUntil([&] {
    mRig.Play(1);
    return mRig->GetPosition() > kEnd + 4 * kBlockSize;
  }));
  mRig.WhileDeviceRuns([&] { mRig->Pause(); });
  mRig.WhileDeviceRuns([&] { mRig->Unpause(); });
  mRig.Play(10);
  mRig->StopRecord();
  mRig.Settle();
  EXPECT_EQ(mRig->GetEndTime(), kEnd);
  EXPECT_EQ(mRig->GetLoopBackTime(), kLoopBack);
}

// A punch-in while paused turns the stop at the end time off, so the take runs on past the loop's
// end, heard, and the loop comes back after it.
TEST_F(Record, APunchInWhilePausedInALoopWithTheStopAtTheEndRunsPastTheLoopsEnd) {
  constexpr long long kLoopBack = 400'000;
  constexpr long long kEnd = kLoopBack + 40 * kBlockSize;
  mRig->SetInputMonitoring(true);
  mRig->SetStopAtEndTime(true);
  mRig->Start(kLoopBack, kEnd, kLoopBack, true);
  mRig.Settle();
  mRig.Play(10);
  mRig.WhileDeviceRuns([&] { mRig->Pause(); });
  mRig->Record();
  mRig.WhileDeviceRuns([&] { mRig->Unpause(); });
  mRig.Play(60);
  const std::vector<float> heard = mRig.Play(4).mChannels.at(0);
  EXPECT_GT(mRig->GetPosition(), kEnd);
  EXPECT_GT(heard.back(), static_cast<float>(kEnd));
  mRig->StopRecord();
  mRig.Settle();
  EXPECT_TRUE(mRig->IsLooping());
  EXPECT_EQ(mRig->GetEndTime(), kEnd);
}

// A change of device ends the take, and play goes on in the list given during it.
TEST_F(Record, APlayListGivenDuringATakeThatAChangeOfDeviceEndsIsTakenUpThen) {
  mRig.Start();
  mRig.Play(20);
  mRig->Record();
  Sing(3);
  mRig->SetPlayListData(MakePlayList({{20 * kSecond, 30 * kSecond}}));
  const ScriptedDevice other;
  ASSERT_TRUE(ServeUntil([&] { return !mRig->IsRecording() && mRig->IsPlaying(); }));
  EXPECT_EQ(mRig->GetPlayListData().mRegions.size(), 1U);
  EXPECT_THAT(mRig->GetPosition(), IsWithin(20 * kSecond, 30 * kSecond));
}

// A change of device ends the take, which is announced once. Play goes on after the change without
// beginning the file again over the take: the next begins with the next Record, here a punch-in.
TEST_F(Record, ATakeThatAChangeOfDeviceEndsIsAnnouncedOnceAndNeverBegunAgain) {
  mRig->SetInputMonitoring(true);
  std::vector<MemoryAudioFile::Take> takes;
  for (const long blockSize : {256, 512}) {
    mRig->Record();
    mRig.Play(10);
    ASSERT_TRUE(mRig->IsRecording());
    takes.push_back(Sing(5));
    orvaudiodevice::SetIOBlockSize(blockSize);
    mRig.Settle();
    EXPECT_TRUE(mRig->IsPlaying());
    EXPECT_FALSE(mRig->IsRecording());
    mRig->StopRecord();
  }
  mRig->StopSynchronous(true, true);
  orvplayer::MainThread::Flush();
  EXPECT_EQ(mFile->GetTakes(), takes);
  std::vector<std::string> events = mFile->GetEvents();
  std::erase_if(events, [](const std::string& event) { return event.starts_with("write"); });
  EXPECT_THAT(events, ElementsAre("flush", "begin", "flush"));
  EXPECT_EQ(mNumTakesReady, 2);
}

// A take turns looping off, and play runs on past the loop's end; after it, play goes round the
// loop that was set before, or by the end that the host gave during the take.
TEST_F(Record, APunchInDuringALoopKeepsTheLoopForAfterTheTake) {
  constexpr long long kStart = 2 * kSecond;
  constexpr long long kEnd = 3 * kSecond;
  const struct {
    float mSpeed;
    long long mEndGivenDuringTake;
  } cases[] = {{1, orvplayer::kNone}, {1, 4 * kSecond}, {1, 60 * kSecond}, {-1, orvplayer::kNone}};
  for (const auto& each : cases) {
    SCOPED_TRACE(&each - cases);
    mRig->StopSynchronous(true, true);
    mRig->SetSpeed(each.mSpeed);
    mRig->Start(each.mSpeed > 0 ? kStart : kEnd, kEnd, kStart, true);
    mRig.Play(3 * kSecond / 2 / kBlockSize);
    mRig->Record();
    if (each.mEndGivenDuringTake != orvplayer::kNone) {
      mRig.Settle();
      // The range during the take is already the loop's start to the duration, which must not
      // make the host's own range of the same extent count for nothing.
      each.mEndGivenDuringTake == 60 * kSecond
          ? mRig->SetPlayRange(kStart, each.mEndGivenDuringTake)
          : mRig->SetEndTime(each.mEndGivenDuringTake);
    }
    mRig.Play(3 * kSecond / 2 / kBlockSize);
    mRig->StopRecord();
    mRig.Settle();
    const long long end =
        each.mEndGivenDuringTake != orvplayer::kNone ? each.mEndGivenDuringTake : kEnd;
    EXPECT_TRUE(mRig->IsLooping());
    EXPECT_EQ(mRig->GetLoopBackTime(), kStart);
    EXPECT_EQ(mRig->GetEndTime(), end);
    mRig.Play(kSecond / kBlockSize);
    const std::vector<Stretch> stretches = mRig.Play(2 * kSecond / kBlockSize).GetStretches();
    EXPECT_FALSE(stretches.empty());
    const auto inLoop = IsWithin(kStart - 1, end);
    EXPECT_THAT(stretches, Each(testing::AllOf(testing::Field(&Stretch::mFirst, inLoop),
                                               testing::Field(&Stretch::mEnd, inLoop))))
        << testing::PrintToString(stretches);
    EXPECT_THAT(mRig->GetPosition(), IsWithin(kStart, end));
  }
}

// As outside a take, a seek past the loop opens the range up to the end of the media.
TEST_F(Record, ASeekPastTheLoopDuringATakeOpensTheRange) {
  mRig->Start(2 * kSecond, 3 * kSecond, 2 * kSecond, true);
  mRig.Play(kSecond / kBlockSize);
  mRig->Record();
  mRig.Settle();
  mRig->SetPosition(10 * kSecond);
  mRig.Play(20);
  mRig->StopRecord();
  mRig.Settle();
  EXPECT_TRUE(mRig->IsLooping());
  EXPECT_EQ(mRig->GetEndTime(), 60 * kSecond);
  EXPECT_GT(mRig->GetPosition(), 10 * kSecond);
}

// A punch-in runs on past the range, but no media lies before its start.
TEST_F(Record, ATakeInReverseStopsAtTheStartOfTheMedia) {
  mRig->SetSpeed(-1);
  mRig->Start(kSecond / 2, kSecond, kSecond / 4, false);
  mRig->Record();
  mRig.Play(kSecond / kBlockSize);
  mRig.Settle();
  EXPECT_EQ(mRig->GetPosition(), 0);
  EXPECT_TRUE(mRig->IsStopped());
  EXPECT_THAT(mRig.TakeSignals(), Contains("Stopped"));
}

// How a take ends that was given a play list, before it began or while it ran, and that may have
// run on past the end of the list: play goes on from where the take left it, and a slot of the
// take's ready signal may begin the next take at once.
struct TakeEnding {
  const char* mName;
  long long mListStart;  // The list is the second from here.
  bool mListDuringTake;
  bool mFileHasPath;
  bool mLooping;
  bool mReadyBeginsTake;  // A slot of the ready signal punches in again at once.
};

class RecordEnding : public Record, public testing::WithParamInterface<TakeEnding> {};

INSTANTIATE_TEST_SUITE_P(
    Take, RecordEnding,
    testing::Values(
        TakeEnding{"ListBefore", 0, false, false, false, false},
        TakeEnding{"ListDuring", 0, true, false, false, false},
        TakeEnding{"ListDuringIntoAFileWithAPath", 0, true, true, false, false},
        TakeEnding{"ListAheadDuringIntoAFileWithAPath", 20 * kSecond, true, true, false, false},
        TakeEnding{"ListBeforeIntoAFileWithAPath", 0, false, true, false, false},
        TakeEnding{"ListDuringThenATakeFromTheReadySignal", 0, true, false, false, true},
        TakeEnding{"ListDuringLoopingThenATakeFromTheReadySignal", 0, true, false, true, true},
        TakeEnding{"ListDuringIntoAFileWithAPathThenATakeFromTheReadySignal", 0, true, true, false,
                   true}),
    [](const testing::TestParamInfo<TakeEnding>& row) { return std::string(row.param.mName); });

TEST_P(RecordEnding, PlayStaysInPlaceAndTheTakeIsAnnouncedOnce) {
  const TakeEnding& each = GetParam();
  const boost::intrusive_ptr<MemoryAudioFile> file =
      new MemoryAudioFile(each.mFileHasPath ? u"take.wav" : u"");
  const boost::intrusive_ptr<orvplayer::AudioInputSource> input = new orvplayer::AudioInputSource(
      orvmediatypes::AudioFormat::CreateDefaultAudioFormat(2, kSecond), file);
  mRig.GetAudioStream().SetAudioInputSource(input);
  int takesReady = 0;
  bool punchInAgain = each.mReadyBeginsTake;
  const boost::signals2::scoped_connection ready =
      input->GetAudioInputSourceReadySignal().connect([&](const auto&) {
        ++takesReady;
        if (std::exchange(punchInAgain, false)) mRig->Record();
      });
  const orvplayer::PlayListData list = MakePlayList({{each.mListStart, each.mListStart + kSecond}});
  if (each.mLooping) {
    mRig->SetPlayRange(0, 30 * kSecond);
    mRig->SetLooping(true);
  }
  if (!each.mListDuringTake) mRig->SetPlayListData(list);
  mRig.Start();
  mRig.Play(20);
  mRig->Record();
  Sing(20);
  if (each.mListDuringTake) mRig->SetPlayListData(list);
  ASSERT_TRUE(ServeUntil([&] {
    Sing(1);
    mRig.Play(1);
    return mRig->GetPosition() > 2 * kSecond;
  }));
  const long long ended = mRig.GetSettledPosition();
  mRig->StopRecord();
  mRig.Settle();

  EXPECT_GE(mRig->GetPosition(), ended);
  EXPECT_EQ(mRig->IsRecording(), each.mReadyBeginsTake);
  EXPECT_EQ(mRig->IsLooping(), each.mLooping && !each.mReadyBeginsTake);
  EXPECT_EQ(takesReady, 1);
  EXPECT_THAT(file->GetEvents(), testing::Contains("flush").Times(1));
  // Nor does a restart after the take, as a pause and its resumption make, move play back.
  if (each.mReadyBeginsTake) return;
  mRig.WhileDeviceRuns([&] { mRig->Pause(); });
  mRig.WhileDeviceRuns([&] { mRig->Unpause(); });
  mRig.Settle();
  EXPECT_GE(mRig->GetPosition(), ended) << "after a pause";
}

// A list given during a take may hold the place where the take ends, in a region that lies after
// the list's last: play goes on in the list, as with a list given outside a take.
TEST_F(Record, AListGivenDuringATakeThatHoldsItsEndIsFollowedAfterIt) {
  mRig->SetStartTime(2 * kSecond);
  mRig.Start();
  mRig.Play(4);
  mRig->Record();
  Sing(4);
  mRig->SetPlayListData(MakePlayList({{2 * kSecond, 4 * kSecond}, {0, kSecond}}));
  ASSERT_TRUE(ServeUntil([&] {
    Sing(1);
    mRig.Play(1);
    return mRig->GetPosition() > 5 * kSecond / 2;
  }));
  mRig->StopRecord();
  mRig.Settle();
  const Heard heard = mRig.Play(400);
  EXPECT_THAT(heard.GetStretches(), Contains(testing::Field(&Stretch::mEnd, kSecond)));
}

// A synchronous stop after a take whose writes wait in the host's queue finishes them on the
// calling thread, as it does for a take that it ends itself, and announces the take no second time.
TEST(QueuedTake, AStopAfterTheTakeLeavesTheFileWhole) {
  PlayerRig rig;
  const boost::intrusive_ptr<MemoryAudioFile> file = new MemoryAudioFile();
  const boost::intrusive_ptr<orvplayer::AudioInputSource> input =
      new orvplayer::AudioInputSource(orvmediatypes::CreateStereoChannelLayout(), kSecond, file);
  std::vector<boost::function<void()>> queued;
  input->SetRecordingQueueFunction([&](const auto& job) { queued.push_back(job); }, kBlockSize);
  rig.GetAudioStream().SetAudioInputSource(input);
  int takesReady = 0;
  const boost::signals2::scoped_connection ready =
      input->GetAudioInputSourceReadySignal().connect([&](const auto&) { ++takesReady; });
  rig.Start();
  rig.Play(4);
  rig->Record();
  const auto device = orvplayer::AudioDeviceRenderer::Instance().GetInputStream();
  constexpr long kBlocks = 20;
  for (long block = 0; block < kBlocks; ++block) {
    ASSERT_TRUE(rig.mDevice.FeedInput(std::vector(2, std::vector<float>(kBlockSize, 1.0F))));
    std::vector<float> left(kBlockSize);
    std::vector<float> right(kBlockSize);
    float* channels[] = {left.data(), right.data()};
    rig.GetAudioStream().PutAudioData(0, device->Read(channels, 2, kBlockSize), channels);
  }
  rig->StopRecord();
  rig->StopSynchronous(true, true);
  orvplayer::MainThread::Flush();
  EXPECT_EQ(file->GetSampleCount(), kBlocks * kBlockSize);
  EXPECT_EQ(takesReady, 1);
}

TEST(PendingRecord, SurvivesASeekAtALatencyThatWouldRestartPlay) {
  PlayerRig rig({.mDevice = {.mOutputLatency = kRestartLatency}});
  rig->Record();
  rig->SetPosition(kSecond);
  rig.Settle();
  EXPECT_TRUE(rig->IsRecording());
  EXPECT_EQ(rig->GetPosition(), kSecond);
}

}  // namespace
}  // namespace orvtest
