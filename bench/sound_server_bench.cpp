// How fast a player responds and what it costs to keep playing, on a real sound server, against a
// bare PortAudio stream on the same server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <portaudio.h>

#include <boost/make_shared.hpp>

#include <orvplayer/orvplayer.h>

#include "bench/ratio.h"
#include "support/renderers.h"
#include "support/sound_server.h"
#include "support/wait.h"

namespace {

using orvplayer::Player;
using orvtest::SoundServer;
using std::chrono::steady_clock;
using std::this_thread::sleep_for;
using namespace std::chrono_literals;

constexpr long kRate = 48000;
constexpr long kChannels = 2;
constexpr long kBlock = 512;
constexpr long kSmallBlock = 128;
constexpr double kSmallBlockSeekMilliseconds = 30;
constexpr int kTrials = 21;
constexpr auto kSettleTime = 150ms;
// Brings the renderer's samples, which hold their positions, into range and keeps them exact.
constexpr float kGain = 1.0F / (1 << 24);
constexpr long long kMediaSeconds = 300;

double ToMilliseconds(long long samples) { return 1000.0 * static_cast<double>(samples) / kRate; }

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

template <class Call>
double MillisecondsOf(const Call& call) {
  const auto start = steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(steady_clock::now() - start).count();
}

// Without sleeping, which would add to the figure.
template <class Condition>
void SpinUntil(const Condition& condition) {
  const auto deadline = steady_clock::now() + orvtest::kPatience;
  while (!condition()) {
    if (steady_clock::now() > deadline) throw std::runtime_error("no sound came");
    orvplayer::MainThread::Flush();
    std::this_thread::yield();
  }
}

// Plays a constant level from PortAudio's own callback thread.
class BareStream {
 public:
  explicit BareStream(double latencySeconds) {
    Check(Pa_Initialize());
    const PaStreamParameters output{Pa_GetDefaultOutputDevice(), kChannels, paFloat32,
                                    latencySeconds, nullptr};
    Check(Pa_OpenStream(&mStream, nullptr, &output, kRate, kBlock, paDitherOff, &Fill, this));
  }
  ~BareStream() {
    Pa_CloseStream(mStream);
    Pa_Terminate();
  }

  // Returns when the first block has been made.
  void Start() {
    mHasFilled = false;
    Check(Pa_StartStream(mStream));
    SpinUntil([this] { return mHasFilled.load(); });
  }
  // Drops what is unplayed, as a player does.
  void Stop() { Check(Pa_AbortStream(mStream)); }

 private:
  static void Check(PaError error) {
    if (error != paNoError) throw std::runtime_error(Pa_GetErrorText(error));
  }

  static int Fill(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                  PaStreamCallbackFlags, void* self) {
    std::fill_n(static_cast<float*>(output), frames * kChannels, kGain);
    static_cast<BareStream*>(self)->mHasFilled = true;
    return paContinue;
  }

  PaStream* mStream = nullptr;
  std::atomic<bool> mHasFilled{false};
};

// Has a renderer that answers at once.
class PlayerStream {
 public:
  PlayerStream() {
    const auto audio = boost::make_shared<orvtest::PositionRenderer>(kRate, kChannels);
    mPlayer = orvplayer::PlayerFactory::Create(audio, audio->GetOptions(), nullptr, nullptr, {},
                                               kMediaSeconds);
    GetAudio().SetGain(kGain);
    mPlayer->Activate();
  }

  // Returns when the first block has been made.
  void Start() {
    mPlayer->Start();
    SpinUntil([this] { return mPlayer->IsPlaying() && GetAudio().GetCurrentRenderPosition() > 0; });
  }
  void Stop() { mPlayer->StopSynchronous(true, true); }

  Player* operator->() const { return mPlayer.get(); }
  orvplayer::AudioPlaybackStream& GetAudio() const {
    return static_cast<orvplayer::AudioPlaybackStream&>(*mPlayer->GetMasterPlaybackStream());
  }

 private:
  boost::intrusive_ptr<Player> mPlayer;
};

// In milliseconds.
struct StartAndStop {
  double mStart;
  double mStop;
  double mSilence;  // From the call of the stop. The recorder's lag counts, for the floor as well.
};

template <class Stream>
StartAndStop TimeStartAndStop(Stream& stream, SoundServer& server) {
  std::vector<double> starts;
  std::vector<double> stops;
  std::vector<double> silences;
  for (int trial = 0; trial < kTrials; ++trial) {
    server.StartRecording();
    starts.push_back(MillisecondsOf([&] { stream.Start(); }));
    // Each trial stops at another point of the device's cycle.
    sleep_for(kSettleTime + trial * 1ms);
    const long before = std::ssize(server.GetRecording()[0]);
    stops.push_back(MillisecondsOf([&] { stream.Stop(); }));
    sleep_for(kSettleTime);
    std::vector<float> heard = server.GetRecording()[0];
    while (!heard.empty() && heard.back() == 0) heard.pop_back();
    if (heard.empty()) throw std::runtime_error("no sound came");
    silences.push_back(ToMilliseconds(std::ssize(heard) - before));
  }
  return {Median(starts), Median(stops), Median(silences)};
}

bool CompareStartAndStop(PlayerStream& player, BareStream& bare, SoundServer& server) {
  constexpr double kStartAllowance = 5;
  constexpr double kStopAllowance = 3;
  constexpr double kSilenceAllowance = 6;
  const StartAndStop figure = TimeStartAndStop(player, server);
  const StartAndStop floor = TimeStartAndStop(bare, server);
  bool met = orvbench::PrintExcess("Start to first sample", figure.mStart, floor.mStart,
                                   kStartAllowance, "ms");
  met &= orvbench::PrintExcess("StopSynchronous", figure.mStop, floor.mStop, kStopAllowance, "ms");
  met &= orvbench::PrintExcess("stop to silence", figure.mSilence, floor.mSilence,
                               kSilenceAllowance, "ms");
  return met;
}

// The milliseconds from `call` until the server plays audio from `position` on. The ramp that may
// lead up to it does not count, and the recorder's own lag of up to 10 ms does.
template <class Call>
double TimeUntilHeard(SoundServer& server, long long position, const Call& call) {
  server.StartRecording();
  const long before = std::ssize(server.GetRecording()[0]);
  call();
  sleep_for(2 * kSettleTime);
  const std::vector<float> heard = server.GetRecording()[0];
  const auto first = std::find_if(heard.begin() + before, heard.end(), [&](float sample) {
    return orvtest::PositionOf(sample / kGain) >= position;
  });
  if (first == heard.end()) throw std::runtime_error("the new position was not heard");
  return ToMilliseconds(first - heard.begin() - before);
}

// Without a `limit` in milliseconds, the target is the output latency and three blocks.
bool CompareSeekAndResume(PlayerStream& player, SoundServer& server, long block,
                          std::optional<double> limit = {}) {
  constexpr long long kLeap = 10 * kRate;
  orvaudiodevice::SetIOBlockSize(block);
  std::vector<double> seeks;
  std::vector<double> resumes;
  player.Start();
  for (long long target = kLeap; target <= kTrials * kLeap; target += kLeap) {
    seeks.push_back(TimeUntilHeard(server, target, [&] { player->SetPosition(target); }));
    player->Pause();
    sleep_for(kSettleTime);  // Until the device has played what it still holds.
    resumes.push_back(TimeUntilHeard(server, player->GetPosition(), [&] { player->Unpause(); }));
  }
  player.Stop();

  const double latency = ToMilliseconds(player.GetAudio().GetOutputLatency());
  const double allowance = limit ? *limit - latency : ToMilliseconds(3 * block);
  const auto print = [&](const std::string& call, const std::vector<double>& times) {
    const std::string name = call + " to first new sample, block " + std::to_string(block);
    return orvbench::PrintExcess(name.c_str(), Median(times), latency, allowance, "ms");
  };
  const bool met = print("seek", seeks);
  return print("resume", resumes) && met;
}

// The processor seconds that the whole process uses for each second of play.
template <class Stream>
double MeasureLoad(Stream& stream) {
  constexpr auto kTime = 2s;
  stream.Start();
  sleep_for(kSettleTime);
  const std::clock_t before = std::clock();
  sleep_for(kTime);
  const std::clock_t used = std::clock() - before;
  stream.Stop();
  return static_cast<double>(used) / CLOCKS_PER_SEC / kTime.count();
}

bool CompareLoad(PlayerStream& player, BareStream& bare) {
  constexpr int kRounds = 9;
  constexpr double kTargetRatio = 1.3;
  std::vector<double> figures;
  std::vector<double> floors;
  for (int round = 0; round < kRounds; ++round) {
    figures.push_back(MeasureLoad(player));
    const std::jthread sleepLoop([](const std::stop_token& stop) {
      while (!stop.stop_requested()) sleep_for(2ms);
    });
    floors.push_back(MeasureLoad(bare));
  }
  return orvbench::PrintRatio("CPU for a second of steady play", {Median(figures), Median(floors)},
                              kTargetRatio);
}

bool CompareAll(SoundServer& server) {
  PlayerStream player;
  BareStream bare(ToMilliseconds(player.GetAudio().GetOutputLatency()) / 1000);
  bool met = CompareStartAndStop(player, bare, server);
  met &= CompareSeekAndResume(player, server, kSmallBlock, kSmallBlockSeekMilliseconds);
  met &= CompareSeekAndResume(player, server, kBlock);
  return CompareLoad(player, bare) && met;
}

}  // namespace

int main() {
  SoundServer server(kRate, kChannels);
  // With nobody listening, the server wakes only now and then.
  server.StartRecording();
  orvplayer::Initialize(true, true);
  orvaudiodevice::SetIOBlockSize(kBlock);
  const bool met = CompareAll(server);
  orvplayer::Terminate();
  return met ? 0 : 1;
}
