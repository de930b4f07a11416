// Whole players under random schedules of every operation, from the main thread and from their own
// slots, while the device runs and the renderers misbehave by turns.
//
// The test's name carries its seed. ORV_STRESS_SEEDS="first count" runs other seeds, and
// ORV_STRESS_LOG prints each operation. A seed fixes the operations, not the timing of the threads.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <limits>
#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "player/stress/deck.h"
#include "player/stress/listener.h"
#include "player/stress/seeds.h"
#include "support/heard.h"
#include "support/wait.h"

namespace orvtest {
namespace {

using orvplayer::AudioDeviceRenderer;
using orvplayer::Player;
using std::chrono::microseconds;

constexpr int kOperationsPerSchedule = 60;
constexpr unsigned kSeedsInEveryRun = 12;

class Dice {
 public:
  explicit Dice(unsigned seed) : mEngine(seed) {}
  // Rolls of their own, which have nothing in common with those of Dice(seed).
  Dice(unsigned seed, unsigned series) {
    std::seed_seq seeds{seed, series};
    mEngine.seed(seeds);
  }

  long long Below(long long limit) {
    return static_cast<long long>(mEngine() % static_cast<unsigned long long>(limit));
  }
  bool OneIn(int chances) { return Below(chances) == 0; }
  template <class T>
  T Pick(std::initializer_list<T> values) {
    return values.begin()[Below(std::ssize(values))];
  }

 private:
  std::mt19937_64 mEngine;
};

// Ends the process when the schedule stops making progress.
class Watchdog {
 public:
  ~Watchdog() {
    mThread.request_stop();
    mFed.Open();
  }

  const char* GetOperation() const { return mOperation; }
  void Feed(const char* operation) {
    mOperation = operation;
    mFed.Open();
  }

 private:
  void Watch(const std::stop_token& stop) {
    for (mFed.Close(); !stop.stop_requested(); mFed.Close()) {
      if (mFed.Wait(std::chrono::milliseconds(2 * kPatience).count())) continue;
      std::fprintf(stderr, "%s hangs\n", mOperation.load());
      std::abort();
    }
  }

  std::atomic<const char*> mOperation{"The start"};
  orvcore::threads::Gate mFed{false};
  std::jthread mThread{[this](const std::stop_token& stop) { Watch(stop); }};
};

ScriptedDeviceOptions ChooseDevice(Dice& dice) {
  ScriptedDeviceOptions options;
  options.mBlockSize = dice.Pick({256, 512, 512, 1000});
  options.mOutputLatency = dice.Pick({0, 2400, 2400, 6000});
  options.mOutputChannels = dice.Pick({2, 2, 8});
  options.mAlwaysRunning = dice.OneIn(6);
  options.mBlocksPerClockStep = dice.Pick({1, 1, 4});
  options.mClockAlwaysMoves = !dice.OneIn(3);
  if (dice.OneIn(6)) options.mClassID = orvaudiodevice::kDeviceClassMME;
  return options;
}

class Schedule {
 public:
  explicit Schedule(unsigned seed)
      : mDice(seed), mCheckDice(seed, 1), mDevice(ChooseDevice(mDice)) {
    orvplayer::Initialize(true, true);
    AddDeck();
    mDeviceThread = std::jthread([this](const std::stop_token& stop) { RunDevice(stop); });
  }

  ~Schedule() {
    mWatchdog.Feed("Terminate");
    mDeviceThread = {};
    testing::Test::RecordProperty("blocks_judged", static_cast<int>(mNumBlocksJudged));
    mSlotOperates = false;
    orvplayer::Terminate();
    for (Deck& deck : mDecks) {
      deck.mPlayer.Set(nullptr);
      deck.CheckRecording();
    }
  }

  void Run() {
    for (int count = 0; count < kOperationsPerSchedule; ++count) {
      mSlotOperates = mDice.OneIn(5);
      Operate();
      if (!mDice.OneIn(3)) Serve(microseconds(mDice.Pick({0, 300, 3000, 20'000})));
    }
    mSlotOperates = false;
  }

  // Whatever came before, a plain start plays.
  void CheckPlainStart() {
    mWatchdog.Feed("The plain start");
    constexpr long kBlocks = 60;
    Deck& deck = GetCurrentDeck();
    const Deck::PlayerPtr player = deck.mPlayer.Get();
    deck.mDoomed = false;
    deck.mPlayer.Set(player);
    PutInOrder(deck, *player);

    player->Start(0, deck.mDuration, 0, false);
    ASSERT_TRUE(ServeUntil([&] { return player->IsPlaying(); }));
    std::vector<float> heard;
    while (std::ssize(heard) < kBlocks * 256) {
      const ScriptedDevice::Block block = mDevice.Pull();
      ASSERT_TRUE(block);
      heard.insert(heard.end(), block[0].begin(), block[0].end());
    }
    EXPECT_THAT(FindStretches(std::span(heard).subspan(kRampLength)),
                testing::ElementsAre(Stretch{kRampLength, std::ssize(heard)}));
  }

  // Whatever came before, a prefetch renderer that stalls in straight play for longer than a
  // pre-roll may wait, and is healthy again, brings the picture back within a second: from then on
  // it shows nearly every frame due, and the full frame rate comes back, while play goes on. The
  // seed chooses forward play, reverse play or twice the speed.
  void CheckPictureRecovers() {
    mWatchdog.Feed("The picture's recovery");
    constexpr double kStallSeconds = 2.5;
    constexpr double kSecondsToRecover = 1;
    constexpr double kSecondsForFullRate = 5;
    const float speed = mCheckDice.Pick({1.0F, -1.0F, 2.0F});
    SCOPED_TRACE(testing::Message() << "speed " << speed);
    Deck& deck = GetDeckWithPicture(std::abs(speed) *
                                    (kStallSeconds + kSecondsToRecover + kSecondsJudged + 1));
    const Deck::PlayerPtr player = deck.mPlayer.Get();
    const auto video = PreparePicture(deck, *player);
    player->SetSpeed(speed);
    player->Start(speed > 0 ? 0 : deck.mDuration, deck.mDuration, 0, false);
    ASSERT_TRUE(ServeUntil([&] { return player->IsPlaying(); }));
    deck.mPrefetchVideo->SetBehaviour({.mAnswer = RenderBehaviour::kHeld});
    PlayInRealTime(kStallSeconds, [&](const auto&) {
      ExpectPlaysOn(*player);
      return false;
    });
    deck.mPrefetchVideo->SetBehaviour({});
    ExpectNearlyEveryFrameShown(
        WatchPicture(deck, *player, kSecondsToRecover, [](long long) { return true; }));
    const double fullRate =
        static_cast<double>(video->GetTimeScale()) / static_cast<double>(video->GetSampleSize());
    EXPECT_TRUE(PlayInRealTime(kSecondsForFullRate,
                               [&](const auto&) {
                                 ExpectPlaysOn(*player);
                                 return video->GetPlayingFrameRate() == fullRate;
                               }))
        << video->GetPlayingFrameRate() << " frames a second";
  }

  // Whatever came before, looping switched off during a pass lets play go on past the loop's end
  // with nearly every frame there shown. The seed chooses where in the first two passes.
  void CheckPictureLeavesTheLoop() {
    mWatchdog.Feed("The picture past the loop");
    constexpr long long kLoopLength = 3 * kRate / 2;
    // Play reaches the end a little after its time, once the start's output latency has passed.
    constexpr double kSecondsEarly = 0.1;
    const long long switchedOff = mCheckDice.Below(2 * kLoopLength);
    const double toTheEnd = static_cast<double>(kLoopLength - switchedOff % kLoopLength) / kRate;
    Deck& deck =
        GetDeckWithPicture(2 * (static_cast<double>(2 * kLoopLength) / kRate + kSecondsJudged + 1));
    const Deck::PlayerPtr player = deck.mPlayer.Get();
    const auto video = PreparePicture(deck, *player);
    // On a frame's boundary, so that the end lies between two frames.
    const long long samplesPerFrame = kRate * video->GetSampleSize() / video->GetTimeScale();
    const long long loopBack = deck.mDuration / 2 / samplesPerFrame * samplesPerFrame;
    const long long end = loopBack + kLoopLength;
    SCOPED_TRACE(testing::Message() << "loop " << loopBack << ".." << end << ", switched off "
                                    << switchedOff << " into it");
    player->Start(loopBack, end, loopBack, true);
    ASSERT_TRUE(ServeUntil([&] { return player->IsPlaying(); }));
    PlayInRealTime(static_cast<double>(switchedOff) / kRate, [&](const auto&) {
      ExpectPlaysOn(*player);
      return false;
    });
    player->SetLooping(false);
    const Picture picture =
        WatchPicture(deck, *player, std::max(toTheEnd - kSecondsEarly, 0.0),
                     [&](long long frame) { return frame >= end / samplesPerFrame; });
    // Play that went round again would leave no frame past the end due; the watch spans at least
    // half a second past it.
    const double framesPerSecond =
        static_cast<double>(video->GetTimeScale()) / static_cast<double>(video->GetSampleSize());
    EXPECT_GE(static_cast<double>(picture.mDue.size()), framesPerSecond / 5)
        << "play did not go on past the loop's end";
    ExpectNearlyEveryFrameShown(picture);
  }

  // Whatever came before, an audio renderer that fails every request for a while, with no error
  // callback to stop play, and is healthy again brings the sound back, while play goes on.
  void CheckSoundRecovers() {
    mWatchdog.Feed("The sound's recovery");
    constexpr double kFailingSeconds = 0.5;
    // What failed is lost: at worst the whole window of four frames, 32768 samples each.
    constexpr double kSecondsToRecover = 4;
    constexpr std::size_t kBlockOfSound = 256;
    Deck& deck = GetCurrentDeck();
    const Deck::PlayerPtr player = deck.mPlayer.Get();
    PutInOrder(deck, *player);
    player->Start(0, deck.mDuration, 0, true);
    ASSERT_TRUE(ServeUntil([&] { return player->IsPlaying(); }));
    // The seek may be a restart, whose pre-roll the host does not see.
    const auto playsOn = [&] {
      EXPECT_TRUE((player->IsPlaying() || player->IsStartPending()) && !player->IsPaused());
    };
    // The window ahead lasts seconds: only after a seek is play left to the failing renderer.
    deck.mAudio->SetBehaviour({.mStatus = -42});
    player->SetPosition(deck.mDuration / 2);
    PlayInRealTime(kFailingSeconds, [&](const auto&) {
      playsOn();
      return false;
    });
    deck.mAudio->SetBehaviour({});
    EXPECT_TRUE(PlayInRealTime(kSecondsToRecover, [&](const ScriptedDevice::Block& block) {
      playsOn();
      return block && !FindStretches(block[0], kBlockOfSound).empty();
    })) << "the sound did not come back";
    EXPECT_TRUE(player->IsPlaying());
  }

 private:
  // Pulls blocks at the pace of a real device, for the worker loop keeps to the real time, until
  // `done` holds or that many seconds have played.
  template <class Condition>
  bool PlayInRealTime(double seconds, const Condition& done) {
    constexpr double kIdleSeconds = 0.01;
    constexpr std::chrono::milliseconds kMostBehind{20};
    auto began = std::chrono::steady_clock::now();
    for (double played = 0; played < seconds;) {
      // A stalled test thread does not make up for it with blocks back to back, which no device
      // plays: play goes on at its pace from now.
      const auto due = began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(played));
      const auto now = std::chrono::steady_clock::now();
      if (now > due + kMostBehind) began += now - due;
      std::this_thread::sleep_until(began + std::chrono::duration<double>(played));
      orvplayer::MainThread::Flush();
      const ScriptedDevice::Block block = mDevice.Pull();
      const float rate = mDevice.GetOutputFormat().mSampleRate;
      played += block && rate > 0 ? static_cast<double>(block.mSamples) / rate : kIdleSeconds;
      if (done(block)) return true;
    }
    return false;
  }

  // The seconds of play over which the picture is judged.
  static constexpr double kSecondsJudged = 2;

  // The frames due over the seconds judged, and those of them that were not shown.
  struct Picture {
    std::set<long long> mDue;
    std::vector<long long> mMissed;
  };

  static void ExpectPlaysOn(const Player& player) {
    EXPECT_TRUE(player.IsPlaying() && !player.IsPaused());
  }

  // Of the frames due, nearly all: a user would not hold a busy display thread to every one.
  static void ExpectNearlyEveryFrameShown(const Picture& picture) {
    constexpr double kShareShown = 0.95;
    const auto due = static_cast<double>(picture.mDue.size());
    EXPECT_LE(static_cast<double>(picture.mMissed.size()), (1 - kShareShown) * due)
        << "of " << due
        << " frames due, these were not shown: " << testing::PrintToString(picture.mMissed);
  }

  // A deck with a picture and `seconds` of media, the current one when it has them.
  Deck& GetDeckWithPicture(double seconds) {
    constexpr long long kDuration = 20 * kRate;
    const auto needed = static_cast<long long>(seconds * kRate);
    const Deck& current = GetCurrentDeck();
    if (!current.mVideo || current.mDuration < needed) {
      AddDeck(2, std::max(kDuration, needed), true);
    }
    return *mCurrentDeck;
  }

  // Stops the player, and gives it back its video stream and its display, which operations may have
  // taken away.
  boost::intrusive_ptr<orvplayer::VideoPlaybackStream> PreparePicture(Deck& deck, Player& player) {
    PutInOrder(deck, player);
    player.StopSynchronous(true, true);
    player.SetStopAtEndTime(false);
    if (player.GetVideoPlaybackStream() != deck.mVideo) player.SetVideoPlaybackStream(deck.mVideo);
    player.SetDisplayBitmapCallback(deck.MakeDisplayCallback());
    player.EnableDisplayCallbacks(true);
    return deck.mVideo;
  }

  // Plays in real time, and judges kSecondsJudged of play from `after` seconds on. The frames due
  // are those where the video clock stood after each block, and that `counts`; each must have been
  // shown by the end, or by the time that the display takes to hand it over after that.
  template <class Counts>
  Picture WatchPicture(Deck& deck, const Player& player, double after, const Counts& counts) {
    constexpr double kSecondsToShow = 0.1;
    const auto playsOn = [&](const auto&) {
      ExpectPlaysOn(player);
      return false;
    };
    deck.TakeShownFrames();
    PlayInRealTime(after, playsOn);
    Picture picture;
    PlayInRealTime(kSecondsJudged, [&](const auto& block) {
      const long long frame = deck.mVideo->GetCurrentFrame();
      if (counts(frame)) picture.mDue.insert(frame);
      return playsOn(block);
    });
    PlayInRealTime(kSecondsToShow, playsOn);
    const std::vector<long long> shown = deck.TakeShownFrames();
    std::ranges::copy_if(picture.mDue, std::back_inserter(picture.mMissed),
                         [&](long long frame) { return std::ranges::count(shown, frame) == 0; });
    if (std::getenv("ORV_STRESS_LOG")) {
      std::fprintf(stderr, "%s at speed %g: %zu of %zu frames due shown\n",
                   mWatchdog.GetOperation(), player.GetSpeed(),
                   picture.mDue.size() - picture.mMissed.size(), picture.mDue.size());
    }
    return picture;
  }

  struct Operation {
    const char* mName;
    int mWeight;
    void (*mRun)(Schedule&, Deck&, Player&);
  };
  static const std::vector<Operation>& GetOperations();

  void RunDevice(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(microseconds(400));
      const auto stream = AudioDeviceRenderer::Instance().GetAudioPlaybackStream();
      if (!stream) {
        mDevice.Pull();
        continue;
      }
      if (PullAndCheck(mDevice, *stream)) ++mNumBlocksJudged;
      mCurrentDeck.load()->OfferInput(*stream);
    }
  }

  void Serve(microseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    EXPECT_TRUE(ServeUntil([&] { return std::chrono::steady_clock::now() >= end; }));
  }

  void AddDeck() {
    const long channels = mDice.Pick({1, 2, 2, 6});
    const long long duration = mDice.Pick({kRate, 3 * 32768L, 5 * kRate, 20 * kRate});
    AddDeck(channels, duration, !mDice.OneIn(3));
  }

  void AddDeck(long channels, long long duration, bool video) {
    const auto onSignal = [this] {
      if (std::exchange(mSlotOperates, false)) Operate();
    };
    Deck& deck = mDecks.emplace_back(channels, duration, video, onSignal);
    mCurrentDeck = &deck;
    const Deck::PlayerPtr player = deck.mPlayer.Get();
    player->EnableDisplayCallbacks(true);
    player->Activate();
  }

  Deck& GetCurrentDeck() {
    if (mCurrentDeck.load()->mDoomed || !mCurrentDeck.load()->mPlayer.Get()) AddDeck();
    return *mCurrentDeck;
  }

  void Operate() {
    Deck& deck = mDice.OneIn(12) ? mDecks[mDice.Below(std::ssize(mDecks))] : GetCurrentDeck();
    const Deck::PlayerPtr player = deck.mPlayer.Get();
    if (!player) return;
    int totalWeight = 0;
    for (const Operation& operation : GetOperations()) totalWeight += operation.mWeight;
    long long roll = mDice.Below(totalWeight);
    const Operation& operation = *std::ranges::find_if(
        GetOperations(), [&](const Operation& each) { return (roll -= each.mWeight) < 0; });
    if (std::getenv("ORV_STRESS_LOG"))
      std::fprintf(stderr, "%p %s\n", (void*)&deck, operation.mName);
    mWatchdog.Feed(operation.mName);
    operation.mRun(*this, deck, *player);
  }

  long long Time(const Deck& deck) {
    using Limits = std::numeric_limits<long long>;
    if (mDice.OneIn(25)) return mDice.Pick({-1LL, -kRate * 9LL, Limits::min(), Limits::max()});
    if (mDice.OneIn(5)) return mDice.Pick({0LL, deck.mDuration, 32768LL, 65536LL});
    return mDice.Below(deck.mDuration);
  }

  // Mostly the right way round.
  std::pair<long long, long long> Range(const Deck& deck) {
    const long long first = Time(deck);
    const long long second = Time(deck);
    return first <= second || mDice.OneIn(10) ? std::pair(first, second) : std::pair(second, first);
  }

  float Speed() {
    using Limits = std::numeric_limits<float>;
    if (mDice.OneIn(10))
      return mDice.Pick({0.0F, Limits::quiet_NaN(), -Limits::infinity(), 1000.0F});
    return mDice.Pick({1.0F, 1.0F, -1.0F, -1.0F, 0.5F, 1.5F, 2.0F, -2.0F, -0.3F});
  }

  orvplayer::PlayListData PlayList(const Deck& deck) {
    orvplayer::PlayListData list;
    for (long long count = mDice.Below(4), id = 0; id < count; ++id) {
      const auto [start, end] = Range(deck);
      if (id > 0) list.mRegions.back().mContinueStart = start;
      list.mRegions.push_back({id, start, end, static_cast<int>(mDice.Below(4))});
    }
    list.mCurrentRegion = mDice.Pick({0, 0, 0, 1, -1, 9});
    list.mLoopRegion = mDice.Pick({0, 0, 1, -1});
    return list;
  }

  // A renderer that neither answers nor confirms would only make the test sit out its time limits.
  RenderBehaviour Behaviour(bool mayBeMute) {
    RenderBehaviour behaviour;
    if (mDice.OneIn(3)) return behaviour;
    const bool mute = mayBeMute && mDice.OneIn(6);
    behaviour.mAnswer = mute ? RenderBehaviour::kHeld : RenderBehaviour::kOnThread;
    behaviour.mDelay = microseconds(mDice.Pick({0, 100, 3000}));
    behaviour.mNewestFirst = mDice.OneIn(3);
    behaviour.mStatus = mDice.OneIn(8) ? -42 : conduit::kStatusSuccess;
    behaviour.mConfirmsCancel = mute || !mDice.OneIn(3);
    return behaviour;
  }

  void PutInOrder(Deck& deck, Player& player) {
    for (Deck& each : mDecks) {
      each.mAudio->SetBehaviour({});
      each.mPrefetchVideo->SetBehaviour({});
      if (const Deck::PlayerPtr other = each.mPlayer.Get()) other->Deactivate();
    }
    mDeviceThread = {};
    orvplayer::MainThread::Flush();
    mDevice.PlugIn();
    orvaudiodevice::LoadDefaultDevice();
    player.SetErrorCallback({});
    player.ClearPlayListRegions();
    player.SetSpeed(1);
    Deck::GetStream(player)->SetDuration(deck.mDuration);
    AudioDeviceRenderer::Instance().ConnectToPlayer(&player);
    player.Activate();
  }

  Watchdog mWatchdog;
  Dice mDice;
  // The checks' own, so that they roll as the seed has them, whatever the slots made of the
  // schedule.
  Dice mCheckDice;
  ScriptedDevice mDevice;
  std::deque<Deck> mDecks;
  std::atomic<Deck*> mCurrentDeck{nullptr};
  bool mSlotOperates = false;  // The next slot makes an operation of its own.
  long mNumBlocksJudged = 0;   // The device thread's.
  std::jthread mDeviceThread;
};

#define OPERATION(weight, ...)                                           \
  Operation {                                                            \
    #__VA_ARGS__, weight,                                                \
        []([[maybe_unused]] Schedule& with, [[maybe_unused]] Deck& deck, \
           [[maybe_unused]] Player& player) { __VA_ARGS__; }             \
  }

auto Schedule::GetOperations() -> const std::vector<Operation>& {
  static const std::vector<Operation> operations {
    OPERATION(10, player.Start()),
        OPERATION(6, const auto [start, end] = with.Range(deck);
                  player.Start(start, end, start, with.mDice.OneIn(2))),
        // Keeps a schedule from spending all its time stopped, or on values that make no sense.
        OPERATION(10, player.StopScrubbing(); player.SetSpeed(with.mDice.Pick({1.0F, -1.0F}));
                  player.Start(deck.mDuration / 2, deck.mDuration, 0, with.mDice.OneIn(2))),
        OPERATION(4, player.Pause()), OPERATION(6, player.Unpause()),
        OPERATION(3, player.StopSynchronous(!with.mDice.OneIn(4), with.mDice.OneIn(2))),
        OPERATION(1, player.Stop(with.mDice.OneIn(2))),
        OPERATION(1, if (player.StopForRestart(with.mDice.OneIn(2))) player.Restart()),
        OPERATION(2, player.SetStopAtEndTime(with.mDice.OneIn(2))),

        OPERATION(14, player.SetPosition(with.Time(deck))),
        OPERATION(8, player.SetSpeed(with.Speed())),
        OPERATION(4, player.SetLooping(!with.mDice.OneIn(3))),
        OPERATION(2, player.SetStartTime(with.Time(deck))),
        OPERATION(2, player.SetEndTime(with.Time(deck))),
        OPERATION(2, player.SetLoopBackTime(with.Time(deck))),
        OPERATION(3, const auto [start, end] = with.Range(deck); player.SetPlayRange(start, end)),
        OPERATION(2, const auto [start, end] = with.Range(deck);
                  player.UpdatePlayRange(start, start, end, start)),
        OPERATION(1, const auto [start, end] = with.Range(deck); player.SetSelection(start, end)),
        OPERATION(
            1, for (int burst = 0; burst < 50; ++burst) player.SetEndTime(deck.mDuration - burst)),
        OPERATION(1,
                  Deck::GetStream(player)->SetDuration(deck.mDuration / with.mDice.Pick({1, 2}))),
        OPERATION(1, const auto stream = Deck::GetStream(player);
                  stream->GetMediaChangedSignal()(stream)),

        OPERATION(4, player.SetPlayListData(with.PlayList(deck))),
        OPERATION(1, player.ClearPlayListRegions()),
        OPERATION(1, player.GetPlayListData(); player.GetCurrentFrame(); player.GetClock()),

        OPERATION(3, player.StartScrubbing()), OPERATION(4, player.StopScrubbing()),
        OPERATION(1, Player::SetScrubbingFrameRate(with.mDice.Pick({12.5, 43.0, 0.0, -1.0}))),
        OPERATION(1, player.SetScrubRequestQueueSize(with.mDice.Pick({1L, 4L, 0L}))),
        OPERATION(1, player.SetDontScrubOnFirstSetPosCallWhenScrubbing(with.mDice.OneIn(2))),

        OPERATION(1, const auto stream = Deck::GetStream(player);
                  stream->SetAudioInputSource(nullptr); stream->SetAudioInputSource(deck.mInput)),
        OPERATION(3, player.Record()), OPERATION(4, player.StopRecord()),
        OPERATION(2, player.SetInputMonitoring(with.mDice.OneIn(2))),

        OPERATION(3, player.EnableDisplayCallbacks(!with.mDice.OneIn(3))),
        OPERATION(
            1, player.SetDisplayBitmapCallback(with.mDice.OneIn(4) ? Player::DisplayCallback()
                                                                   : deck.MakeDisplayCallback())),
        OPERATION(1, player.UpdateCurrentFrameAsync(with.mDice.OneIn(2))),
        OPERATION(1, player.SetVideoPlaybackStream(
                         with.mDice.OneIn(3) ? nullptr : player.GetVideoPlaybackStream())),

        OPERATION(3, deck.mAudio->SetBehaviour(with.Behaviour(true))),
        OPERATION(3, deck.mPrefetchVideo->SetBehaviour(with.Behaviour(true))),
        OPERATION(1, deck.mDisplayVideo->SetBehaviour(with.Behaviour(false))),
        OPERATION(1, player.SetErrorCallback([&deck](long status) {
          EXPECT_EQ(std::this_thread::get_id(), deck.mMainThread);
          EXPECT_EQ(status, -42);
          deck.ReleaseIfDoomed();
        })),

        OPERATION(1, orvaudiodevice::SetIOBlockSize(with.mDice.Pick({256L, 512L, 2048L}))),
        OPERATION(1, orvaudiodevice::SetSampleRate(with.mDice.Pick({44100.0F, 48000.0F}))),
        OPERATION(1, with.mDevice.Unplug()),
        OPERATION(3, with.mDevice.PlugIn(); orvaudiodevice::LoadDefaultDevice()),
        OPERATION(1, Deck::GetStream(player)->SetExtraDeviceChannelOutput(
                         {with.mDice.Pick({1L, 7L})}, true)),

        OPERATION(1, with.AddDeck()),
        OPERATION(1, player.Deactivate(); AudioDeviceRenderer::Instance().ConnectToPlayer(&player);
                  player.Activate()),
        OPERATION(1, deck.mDoomed = true; with.GetCurrentDeck()),
        OPERATION(1, deck.mPlayer.Set(nullptr); with.GetCurrentDeck()),
  };
  return operations;
}

class Stress : public testing::TestWithParam<unsigned> {};

TEST_P(Stress, SurvivesAndThenPlays) {
  Schedule schedule(GetParam());
  schedule.Run();
  schedule.CheckPlainStart();
  schedule.CheckPictureRecovers();
  schedule.CheckPictureLeavesTheLoop();
  schedule.CheckSoundRecovers();
}

INSTANTIATE_TEST_SUITE_P(Seed, Stress,
                         testing::ValuesIn(ChooseSeeds("ORV_STRESS_SEEDS", kSeedsInEveryRun)),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace orvtest
