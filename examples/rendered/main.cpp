// A host with renderers of its own: a rising scale, and a one-line picture of a moving ball. It
// plays, loops, reverses and scrubs, and shows the position and the frame on a status line.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <orvplayer/orvplayer.h>

namespace {

using conduit::RenderCompletion;
using orvcore::utility::Guid;
using orvplayer::Player;
using Seconds = boost::rational<long long>;
using namespace std::chrono_literals;

constexpr long long kSampleRate = 48000;
constexpr long long kFrameRate = 25;
constexpr long long kSeconds = 4;
constexpr long long kPictureWidth = 40;

template <class Element>
struct Buffer : ferry::BinaryReference {
  explicit Buffer(std::size_t size) : mData(size) {}
  void* Map() override { return mData.data(); }
  void Unmap(void* /*bytes*/) override {}

  std::vector<Element> mData;
};

// Two notes a second, then silence: the player also asks for audio past the end of the media.
float SampleOfScale(long long position) {
  constexpr std::array kSemitones{0, 2, 4, 5, 7, 9, 11, 12};
  constexpr long long kNoteLength = kSampleRate / 2;
  constexpr double kMiddleC = 261.63;
  constexpr double kGain = 0.2;
  const long long note = position / kNoteLength;
  if (note >= std::ssize(kSemitones)) return 0;
  const double time = static_cast<double>(position % kNoteLength) / kSampleRate;
  const double frequency = kMiddleC * std::exp2(kSemitones[note] / 12.0);
  const double swell = std::sin(std::numbers::pi * time * kSampleRate / kNoteLength);
  return static_cast<float>(kGain * swell * std::sin(2 * std::numbers::pi * frequency * time));
}

// Mono. It answers inside the request, so there is never anything to cancel.
class ScaleRenderer : public conduit::AudioRenderer {
 public:
  void RenderAudioAtTime(const RenderCompletion& done, const Guid& id,
                         const Seconds& time) override {
    const auto buffer = boost::make_shared<Buffer<float>>(orvplayer::kSamplesPerAudioFrame);
    auto position = boost::rational_cast<long long>(time * kSampleRate);
    for (float& sample : buffer->mData) sample = SampleOfScale(position++);
    done(id, buffer, conduit::kStatusSuccess);
  }

  // Called only with kRenderQualitySequential.
  void RenderAudio(const RenderCompletion& done, const Guid& id) override { done(id, nullptr, -1); }
  void CancelAudioRender(const Guid& /*id*/) override {}
};

// Answers on a thread of its own. A picture is so cheap that a cancelled one is finished anyway.
class BallRenderer : public conduit::VideoRenderer {
 public:
  void RenderVideo(const RenderCompletion& done, const Guid& id, const Seconds& time) override {
    mThread->CallAsync([done, id, time] { done(id, Draw(time), conduit::kStatusSuccess); }, 0);
  }

  void CancelVideoRender(const Guid& /*id*/) override {}

 private:
  // In a header of zeros the pixel offset is 0, so the pixels follow at once.
  static boost::shared_ptr<ferry::BinaryReference> Draw(const Seconds& time) {
    constexpr long long kHeaderBytes = 128;
    const auto buffer = boost::make_shared<Buffer<char>>(kHeaderBytes + kPictureWidth);
    char* const pixels = &buffer->mData[kHeaderBytes];
    std::fill_n(pixels, kPictureWidth, '.');
    pixels[boost::rational_cast<long long>(time * kPictureWidth / kSeconds)] = 'o';
    return buffer;
  }

  const boost::shared_ptr<orvcore::threads::AsyncExecutor> mThread =
      orvcore::threads::CreateAsyncThreadedExecutor(
          "ball", 1, orvcore::threads::ThreadPriority::kNormal, {}, {});
};

// Frames arrive on the player's display thread, and the main thread prints them.
class StatusLine {
 public:
  void SetFrame(const orvplayer::VideoFrameDisplayInfo& frame) {
    const std::lock_guard lock(mMutex);
    mFrame = frame.mFrame;
    mPicture.assign(static_cast<const char*>(frame.mPixels), kPictureWidth);
  }

  void Print(const char* activity, long long position) {
    const std::lock_guard lock(mMutex);
    std::printf("\r%-9s %4.2f s  frame %2lld  %s", activity,
                static_cast<double>(position) / kSampleRate, mFrame, mPicture.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mMutex;
  long long mFrame = 0;
  std::string mPicture;
};

boost::intrusive_ptr<Player> CreatePlayer() {
  const conduit::AudioRenderOptions options(orvmediatypes::kRenderQualityHigh, {kSampleRate, 1},
                                            orvmediatypes::CreateMonoChannelLayout());
  const auto video = boost::make_shared<BallRenderer>();
  return orvplayer::PlayerFactory::Create(boost::make_shared<ScaleRenderer>(), options, video,
                                          video, {kFrameRate, 1}, kSeconds);
}

void ShowOff(Player& player, StatusLine& status) {
  // Stands in for the event loop of a real host.
  const auto runFor = [&](std::chrono::milliseconds time, const char* activity) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      orvplayer::MainThread::Flush();
      status.Print(activity, player.GetPosition());
    }
  };

  player.Start();
  runFor(1500ms, "playing");

  player.SetPlayRange(kSampleRate, 2 * kSampleRate);
  player.SetLooping(true);
  runFor(2200ms, "looping");

  player.SetLooping(false);
  player.SetPlayRange(0, kSeconds * kSampleRate);
  player.SetSpeed(-1);
  runFor(1200ms, "reversing");
  player.StopSynchronous(true, true);

  player.StartScrubbing();
  for (long long position = 0; position < kSeconds * kSampleRate; position += kSampleRate / 4) {
    player.SetPosition(position);
    runFor(100ms, "scrubbing");
  }
  player.StopScrubbing();
  std::puts("");
}

}  // namespace

int main() {
  orvplayer::Initialize(true, true);
  if (orvaudiodevice::IsNullAudioDevice(false)) {
    std::puts("There is no sound on this machine, so there is only the picture.");
  }

  // Outlives the player, and with it the display thread.
  StatusLine status;
  const auto player = CreatePlayer();
  if (player) {
    // A counted pointer in its own callback would keep the player alive for good.
    player->SetDisplayBitmapCallback([&status, player = player.get()](const auto& frame) {
      status.SetFrame(*frame);
      player->DisplayFrameCompleted(frame);
    });
    player->Activate();
    player->EnableDisplayCallbacks(true);
    ShowOff(*player, status);
    player->Deactivate();
  } else {
    std::fprintf(stderr, "The device cannot play %lld samples a second.\n", kSampleRate);
  }
  orvplayer::Terminate();
  return player ? 0 : 1;
}
