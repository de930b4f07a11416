// Records three seconds of the default device's input over a quiet guide tone.
//
//   record [FILE]    saves the take as interleaved 32-bit floats, without a header
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <orvplayer/orvplayer.h>

namespace {

using orvaudiodevice::AudioDeviceStream;
using orvplayer::AudioPlaybackStream;

constexpr long kSampleRate = 48000;
constexpr long long kSeconds = 3;
constexpr float kGuideFrequency = 440;
constexpr float kGuideGain = 0.1F;

// One take, in memory. Without a recording queue it is written inside PutAudioData and the stop,
// which in this host means on the main thread.
class Take : public orvplayer::AudioFileInterface {
 public:
  orvcore::utility::UTF16String GetFilePath() override { return {}; }
  void SetAudioFormat(const orvmediatypes::AudioFormat& format) override {
    mChannels = static_cast<long long>(format.GetChannelCount());
  }
  // A take that begins on a file that holds one already asks it to begin again. Here the old take
  // stays until the new one writes over it.
  void Begin() override {}
  void WriteAudioData(long long start, long long count, std::vector<float*>& channels) override {
    mSamples.resize(static_cast<std::size_t>(start * mChannels));
    for (long long index = 0; index < count; ++index) {
      for (const float* channel : channels) {
        mSamples.push_back(channel[index]);
        mPeak = std::max(mPeak, std::abs(channel[index]));
      }
    }
  }
  long long GetSampleCount() override { return std::ssize(mSamples) / mChannels; }
  void Flush() override {}

  void PrintStatus() {
    std::printf("\rRecorded %.2f s of %lld channels, peak %.3f",
                static_cast<double>(GetSampleCount()) / kSampleRate, mChannels, mPeak);
    std::fflush(stdout);
  }

  bool Save(const char* path) const {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(mSamples.data()), mSamples.size() * sizeof(float));
    file.close();
    if (!file) std::fprintf(stderr, "Cannot write %s.\n", path);
    return file.good();
  }

 private:
  long long mChannels = 1;
  std::vector<float> mSamples;
  float mPeak = 0;
};

// The library leaves it to the host to carry samples from the device to the stream.
void PassOnInput(AudioDeviceStream& input, AudioPlaybackStream& stream) {
  constexpr long kChunk = 4096;
  const long channels = input.GetNumberOfChannels();
  const orvplayer::ScopedAudioBuffer buffer(kChunk, channels);
  while (const long count = input.Read(buffer.GetBuffers(), channels, kChunk)) {
    stream.PutAudioData(0, count, buffer.GetBuffers());
  }
}

void RecordToEnd(orvplayer::Player& player, AudioDeviceStream& input, Take& take) {
  auto& stream = dynamic_cast<AudioPlaybackStream&>(*player.GetMasterPlaybackStream());
  const auto layout = orvmediatypes::CreateDefaultChannelLayout(input.GetNumberOfChannels());
  stream.SetAudioInputSource(new orvplayer::AudioInputSource(layout, kSampleRate, &take));
  stream.SetGain(kGuideGain);

  bool stopped = false;
  const boost::signals2::scoped_connection connection =
      player.GetStoppedSignal().connect([&](const auto&) { stopped = true; });
  player.SetInputMonitoring(true);  // Recording would otherwise mute the guide tone.
  player.SetStopAtEndTime(true);
  player.Record();
  while (!stopped) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PassOnInput(input, stream);
    orvplayer::MainThread::Flush();
    take.PrintStatus();
  }
  std::puts("");
  stream.SetAudioInputSource(nullptr);  // From here on, the player leaves the take alone.
}

bool Record(const char* path) {
  const auto player =
      orvplayer::PlayerFactory::Create(kGuideFrequency, kSampleRate, kSeconds * kSampleRate);
  if (!player) {
    std::fprintf(stderr, "The device cannot play %ld samples a second.\n", kSampleRate);
    return false;
  }
  // The input stream is made for the player that is activated.
  player->Activate();
  const auto input = orvplayer::AudioDeviceRenderer::Instance().GetInputStream();
  if (!input) {
    std::puts("There is no sound input on this machine, so there is nothing to record.");
    return true;
  }

  const boost::intrusive_ptr<Take> take(new Take);
  RecordToEnd(*player, *input, *take);
  return !path || take->Save(path);
}

}  // namespace

int main(int argc, char** argv) {
  orvplayer::Initialize(true, true);
  const bool succeeded = Record(argc > 1 ? argv[1] : nullptr);
  orvplayer::Terminate();
  return succeeded ? 0 : 1;
}
