// Renderers whose samples and pixels say where they are, and that answer as the test tells them to.
// Any thread may call anything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <conduit/renderers.h>

namespace orvtest {

// Never 0, and exact below 2^24. Each channel has its own sign and power of two.
constexpr float SampleAt(long long position, long channel = 0) {
  const float scale = (channel % 2 == 0 ? 1.0F : -1.0F) * static_cast<float>(1 << (channel / 2));
  return static_cast<float>(position + 1) * scale;
}

// The position of a sample of channel 0; -1 for silence.
constexpr long long PositionOf(float sample) { return static_cast<long long>(sample) - 1; }

// The frame number that a FrameNumberRenderer has put in these pixels.
long long FrameOf(const void* pixels);

struct RenderBehaviour {
  enum Answer {
    kInline,    // Inside the request call.
    kOnThread,  // On the renderer's own thread, one request every mDelay.
    kHeld,      // When the test says so.
  };

  Answer mAnswer = kInline;
  std::chrono::microseconds mDelay{0};
  bool mNewestFirst = false;
  long mStatus = conduit::kStatusSuccess;
  // True answers inside the cancel call. False leaves the request waiting, as if it had not come.
  bool mConfirmsCancel = true;
};

class ScriptedRenderer {
 public:
  using Seconds = boost::rational<long long>;

  ScriptedRenderer();
  virtual ~ScriptedRenderer();

  // Held requests are answered at once when the new behaviour is not to hold them.
  void SetBehaviour(const RenderBehaviour& behaviour);

  // The next `count` requests for `time` fail, whenever they are answered.
  void FailAt(const Seconds& time, int count = 1);

  // Runs `hook` inside the next request call, on the caller's thread, before anything else.
  void OnNextRequest(std::function<void()> hook);

  // Answers the waiting request at `index`, oldest first, on this thread. False when there is none.
  bool Answer(std::size_t index = 0, long status = conduit::kStatusSuccess);
  // Answers the oldest with success and a buffer of the test's own.
  void AnswerWith(const boost::shared_ptr<ferry::BinaryReference>& buffer);
  void AnswerAll(long status = conduit::kStatusSuccess);

  std::size_t GetNumWaiting() const;
  std::size_t GetNumCancelled() const;
  // Every request so far, in order.
  std::vector<Seconds> GetRequestedTimes() const;

 protected:
  using MakeBuffer = std::function<boost::shared_ptr<ferry::BinaryReference>()>;

  void Request(const conduit::RenderCompletion& completion, const orvcore::utility::Guid& id,
               const Seconds& time, MakeBuffer makeBuffer);
  void Cancel(const orvcore::utility::Guid& id);

 private:
  struct State;

  const std::unique_ptr<State> mState;
};

// Renders SampleAt.
class PositionRenderer : public conduit::AudioRenderer, public ScriptedRenderer {
 public:
  PositionRenderer(long sampleRate, long channels) : mSampleRate(sampleRate), mChannels(channels) {}

  conduit::AudioRenderOptions GetOptions(
      orvmediatypes::RenderQuality quality = orvmediatypes::kRenderQualityHigh) const;

  void RenderAudio(const conduit::RenderCompletion& completion,
                   const orvcore::utility::Guid& id) override;
  void RenderAudioAtTime(const conduit::RenderCompletion& completion,
                         const orvcore::utility::Guid& id, const Seconds& time) override;
  void CancelAudioRender(const orvcore::utility::Guid& id) override { Cancel(id); }

 private:
  const long mSampleRate;
  const long mChannels;
  std::atomic<long long> mNextSequential{0};
};

// Renders pictures for FrameOf.
class FrameNumberRenderer : public conduit::VideoRenderer, public ScriptedRenderer {
 public:
  explicit FrameNumberRenderer(const Seconds& frameDuration) : mFrameDuration(frameDuration) {}

  void RenderVideo(const conduit::RenderCompletion& completion, const orvcore::utility::Guid& id,
                   const Seconds& time) override;
  void CancelVideoRender(const orvcore::utility::Guid& id) override { Cancel(id); }

 private:
  const Seconds mFrameDuration;
};

}  // namespace orvtest
