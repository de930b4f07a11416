// The library, a scripted device and one activated player from the factory, whose renderers say
// where they are. The test is the main thread and the device thread at once, and it alone drives
// time.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <orvplayer/orvplayer.h>

#include "support/heard.h"
#include "support/renderers.h"
#include "support/scripted_device.h"
#include "support/wait.h"

namespace orvtest {

struct RigOptions {
  ScriptedDeviceOptions mDevice{};
  long mSampleRate = 48000;
  long mChannels = 2;
  boost::rational<long long> mSeconds = 60;
  bool mVideo = false;
  boost::rational<long long> mFrameDuration{1, 25};
};

// A frame that reached the host, and the video stream's output latency that its hand-off left, in
// frames, rounded up. The player's loop leads the video clock by that latency, so the next frame
// falls due that much early.
struct ShownFrame {
  long long mFrame = 0;
  long long mLead = 0;
};

// What the device played, one vector for each of its outputs.
struct Heard {
  void Append(const ScriptedDevice::Block& block);
  void Append(const Heard& later);
  std::vector<Stretch> GetStretches() const;

  std::vector<std::vector<float>> mChannels;
  // Where the device had stopped, or dropped what it held, before the sample of that index: the
  // sound broke off there, so the samples on either side are no neighbours.
  std::vector<std::size_t> mBreaks;
};

class PlayerRig {
 public:
  using Names = std::vector<std::string>;

  explicit PlayerRig(const RigOptions& options = {});
  ~PlayerRig();

  orvplayer::Player* operator->() const { return mPlayer.get(); }
  orvplayer::AudioPlaybackStream& GetAudioStream() const;

  // Starts the player, and serves the main thread until it plays.
  void Start();
  // Serves the main thread until no start is pending and the player's loop has applied the queued
  // changes and caught up with the device's clock.
  void Settle();
  // Settles, and returns the position as the player's loop left it. Between the device's blocks
  // the loop's own timing moves the position on, by as much as the test takes to look.
  long long GetSettledPosition();

  // Plays up to `blocks`, fewer when the device stops. Audio is refilled after each block, so with
  // a renderer that answers inline nothing is ever late. The clock begins with the second block.
  Heard Play(long blocks);
  // Runs a call that waits for the device, such as Pause, while another thread plays blocks.
  Heard WhileDeviceRuns(const std::function<void()>& call);

  // The player's signals since the last call, by name: "Started", "Streaming(true)",
  // "PlayRange(1,2)". Each must have come on the main thread.
  Names TakeSignals();
  // The frames displayed since the last call. Each must have held its own picture.
  std::vector<long long> TakeFrames();
  // The same, each with the lead that its hand-off left.
  std::vector<ShownFrame> TakeShownFrames();

  ScriptedDevice mDevice;
  const boost::shared_ptr<PositionRenderer> mAudio;
  const boost::shared_ptr<FrameNumberRenderer> mPrefetchVideo;
  const boost::shared_ptr<FrameNumberRenderer> mDisplayVideo;
  boost::intrusive_ptr<orvplayer::Player> mPlayer;

 private:
  void Hear(Heard& heard, const ScriptedDevice::Block& block);
  void LogSignals();
  void LogFrames();
  void Log(std::string name);

  const std::thread::id mMainThread = std::this_thread::get_id();
  Names mSignals;
  std::mutex mFramesMutex;
  std::vector<ShownFrame> mFrames;
  std::atomic<int> mBreaksHeard{0};  // The device's stops and flushes, as Hear last found them.
};

}  // namespace orvtest
