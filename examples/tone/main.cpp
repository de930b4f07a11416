// Plays three seconds of 440 Hz on the default device.
#include <chrono>
#include <cstdio>
#include <thread>

#include <orvplayer/orvplayer.h>

namespace {

constexpr float kFrequency = 440;
constexpr float kGain = 0.2F;
constexpr long long kSampleRate = 48000;
constexpr long long kSeconds = 3;

void PlayToEnd(orvplayer::Player& player) {
  bool stopped = false;
  const boost::signals2::scoped_connection connection =
      player.GetStoppedSignal().connect([&](const auto&) { stopped = true; });
  player.SetStopAtEndTime(true);
  player.Activate();
  player.Start();
  while (!stopped) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The player starts, stops and raises its signals in here.
    orvplayer::MainThread::Flush();
    std::printf("\r%.1f of %lld s", static_cast<double>(player.GetPosition()) / kSampleRate,
                kSeconds);
    std::fflush(stdout);
  }
  std::puts("");
}

}  // namespace

int main() {
  orvplayer::Initialize(true, true);
  if (orvaudiodevice::IsNullAudioDevice(false)) {
    std::puts("There is no sound on this machine, so the tone plays in silence.");
  } else {
    std::printf("Playing on \"%s\".\n", orvaudiodevice::GetCurrentDevice()->GetName().c_str());
  }

  const auto player =
      orvplayer::PlayerFactory::Create(kFrequency, kSampleRate, kSeconds * kSampleRate);
  if (player) {
    dynamic_cast<orvplayer::AudioPlaybackStream&>(*player->GetMasterPlaybackStream())
        .SetGain(kGain);
    PlayToEnd(*player);
  } else {
    std::fprintf(stderr, "The device cannot play %lld samples a second.\n", kSampleRate);
  }
  orvplayer::Terminate();
  return player ? 0 : 1;
}
