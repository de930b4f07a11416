/*
 * Takes render requests and completes them as the current behaviour says: inside the request, on a
 * worker thread, or when the test calls. PositionRenderer and FrameNumberRenderer turn a time into
 * a sample position or frame number and give Request a function that builds the buffer once the
 * request succeeds. The queue, the behaviour and the counts live in State under one mutex.
 * Completions run with that mutex released, so they may call the renderer again.
 */
#include "support/renderers.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/make_shared.hpp>

#include <orvplayer/pipeline/sources/prefetch_source.h>

namespace orvtest {
namespace {

using orvcore::utility::Guid;
using orvplayer::kSamplesPerAudioFrame;

constexpr std::size_t kVideoHeaderBytes = 128;
constexpr long kStatusReadError = -42;

// The size counts elements, not bytes, and they start at zero. Map lends the vector's own storage,
// which lives as long as the buffer.
template <class Element>
struct Buffer : ferry::BinaryReference {
  explicit Buffer(std::size_t size) : mData(size) {}
  void* Map() override { return mData.data(); }
  void Unmap(void* /*data*/) override {}

  std::vector<Element> mData;
};

}  // namespace

struct ScriptedRenderer::State {
  struct Waiting {
    void Answer(long status) const {
      // A planned failure replaces success only; a cancellation or another error keeps its own
      // status. Without success no buffer is made and the completion gets null.
      if (mFails && status == conduit::kStatusSuccess) status = kStatusReadError;
      mCompletion(mID, status == conduit::kStatusSuccess ? mMakeBuffer() : nullptr, status);
    }

    conduit::RenderCompletion mCompletion;
    Guid mID;
    MakeBuffer mMakeBuffer;
    bool mFails = false;
  };

  // Call under mMutex.
  std::optional<Waiting> Take(std::size_t index) {
    // An index past the end is a normal case: Answer relies on it for an empty queue, and Cancel
    // for an ID that is not waiting.
    if (index >= mWaiting.size()) return std::nullopt;
    const auto place = mWaiting.begin() + static_cast<std::ptrdiff_t>(index);
    Waiting taken = std::move(*place);
    mWaiting.erase(place);
    return taken;
  }

  void Run() {
    std::unique_lock lock(mMutex);
    const auto hasWork = [this] {
      return mBehaviour.mAnswer == RenderBehaviour::kOnThread && !mWaiting.empty();
    };
    while (true) {
      mChanged.wait(lock, [&] { return mQuit || hasWork(); });
      // The delay releases the mutex, so requests, cancellations and a new behaviour can arrive
      // meanwhile. That is why the work is checked again afterwards and the newest request is
      // picked only then. Quitting cuts the delay short and leaves waiting requests unanswered.
      if (mChanged.wait_for(lock, mBehaviour.mDelay, [this] { return mQuit; })) return;
      if (!hasWork()) continue;
      const long status = mBehaviour.mStatus;
      auto request = Take(mBehaviour.mNewestFirst ? mWaiting.size() - 1 : 0);
      lock.unlock();
      request->Answer(status);
      // Destroys the completion and what it captured before the mutex is taken again.
      request.reset();
      lock.lock();
    }
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
  RenderBehaviour mBehaviour;
  std::deque<Waiting> mWaiting;
  std::vector<Seconds> mRequestedTimes;
  std::map<Seconds, int> mFailuresLeft;
  std::function<void()> mNextRequestHook;
  std::size_t mNumCancelled = 0;
  bool mQuit = false;
  std::thread mThread;
};

ScriptedRenderer::ScriptedRenderer() : mState(std::make_unique<State>()) {}

// As in many hosts, this ends the process if it happens on the renderer's own thread.
ScriptedRenderer::~ScriptedRenderer() {
  {
    const std::lock_guard lock(mState->mMutex);
    mState->mQuit = true;
  }
  mState->mChanged.notify_all();
  if (mState->mThread.joinable()) mState->mThread.join();
}

void ScriptedRenderer::SetBehaviour(const RenderBehaviour& behaviour) {
  {
    const std::lock_guard lock(mState->mMutex);
    mState->mBehaviour = behaviour;
    if (behaviour.mAnswer == RenderBehaviour::kOnThread && !mState->mThread.joinable()) {
      mState->mThread = std::thread([state = mState.get()] { state->Run(); });
    }
  }
  mState->mChanged.notify_all();
  // Inline behaviour reaches new requests only, so the ones already queued are answered here,
  // after the lock is released because Answer takes it.
  if (behaviour.mAnswer == RenderBehaviour::kInline) AnswerAll(behaviour.mStatus);
}

void ScriptedRenderer::FailAt(const Seconds& time, int count) {
  const std::lock_guard lock(mState->mMutex);
  // Replaces the count left for this time and does not add to it.
  mState->mFailuresLeft[time] = count;
}

void ScriptedRenderer::OnNextRequest(std::function<void()> hook) {
  const std::lock_guard lock(mState->mMutex);
  mState->mNextRequestHook = std::move(hook);
}

bool ScriptedRenderer::Answer(std::size_t index, long status) {
  std::unique_lock lock(mState->mMutex);
  const auto request = mState->Take(index);
  lock.unlock();
  if (request) request->Answer(status);
  return request.has_value();
}

void ScriptedRenderer::AnswerWith(const boost::shared_ptr<ferry::BinaryReference>& buffer) {
  std::unique_lock lock(mState->mMutex);
  const auto request = mState->Take(0);
  lock.unlock();
  if (request) request->mCompletion(request->mID, buffer, conduit::kStatusSuccess);
}

void ScriptedRenderer::AnswerAll(long status) {
  // Also answers requests that a completion queues meanwhile, so it returns once the queue is
  // found empty.
  while (Answer(0, status)) {
  }
}

std::size_t ScriptedRenderer::GetNumWaiting() const {
  const std::lock_guard lock(mState->mMutex);
  return mState->mWaiting.size();
}

std::size_t ScriptedRenderer::GetNumCancelled() const {
  const std::lock_guard lock(mState->mMutex);
  return mState->mNumCancelled;
}

auto ScriptedRenderer::GetRequestedTimes() const -> std::vector<Seconds> {
  const std::lock_guard lock(mState->mMutex);
  return mState->mRequestedTimes;
}

void ScriptedRenderer::Request(const conduit::RenderCompletion& completion, const Guid& id,
                               const Seconds& time, MakeBuffer makeBuffer) {
  State::Waiting request{completion, id, std::move(makeBuffer)};
  std::unique_lock lock(mState->mMutex);
  // Taken out under the lock, so it runs once even if it makes a request itself. It runs unlocked,
  // and a request made by it is recorded before this one.
  if (const auto hook = std::exchange(mState->mNextRequestHook, {})) {
    lock.unlock();
    hook();
    lock.lock();
  }
  mState->mRequestedTimes.push_back(time);
  const auto failures = mState->mFailuresLeft.find(time);
  // Decided now, whenever the answer comes. With a count of 2, two requests see 2 and 1 and fail;
  // the third sees 0 and does not.
  request.mFails = failures != mState->mFailuresLeft.end() && failures->second-- > 0;
  const RenderBehaviour behaviour = mState->mBehaviour;
  // An inline request never enters the queue, so GetNumWaiting does not count it and Cancel cannot
  // find it.
  if (behaviour.mAnswer == RenderBehaviour::kInline) {
    lock.unlock();
    request.Answer(behaviour.mStatus);
    return;
  }
  mState->mWaiting.push_back(std::move(request));
  mState->mChanged.notify_all();
}

void ScriptedRenderer::Cancel(const Guid& id) {
  std::unique_lock lock(mState->mMutex);
  // Counts calls, including those for a request that has already been answered.
  ++mState->mNumCancelled;
  if (!mState->mBehaviour.mConfirmsCancel) return;
  const auto found = std::ranges::find(mState->mWaiting, id, &State::Waiting::mID);
  const auto request = mState->Take(static_cast<std::size_t>(found - mState->mWaiting.begin()));
  lock.unlock();
  if (request) request->Answer(conduit::kStatusCancelled);
}

conduit::AudioRenderOptions PositionRenderer::GetOptions(
    orvmediatypes::RenderQuality quality) const {
  return {quality,
          {mSampleRate, 1},
          orvmediatypes::CreateDefaultChannelLayout(static_cast<std::size_t>(mChannels))};
}

void PositionRenderer::RenderAudio(const conduit::RenderCompletion& completion, const Guid& id) {
  // fetch_add returns the old value, so calls get 0, then kSamplesPerAudioFrame and so on, without
  // overlap between threads. RenderAudioAtTime does not move this counter.
  RenderAudioAtTime(completion, id,
                    {mNextSequential.fetch_add(kSamplesPerAudioFrame), mSampleRate});
}

void PositionRenderer::RenderAudioAtTime(const conduit::RenderCompletion& completion,
                                         const Guid& id, const Seconds& time) {
  const long long start = orvplayer::SecondsToTime(time, mSampleRate);
  Request(completion, id, time, [start, channels = mChannels] {
    const auto buffer = boost::make_shared<Buffer<float>>(kSamplesPerAudioFrame * channels);
    float* sample = buffer->mData.data();
    // Channels are interleaved: two channels from position 0 give 1, -1, 2, -2.
    for (long long position = start; position < start + kSamplesPerAudioFrame; ++position) {
      for (long channel = 0; channel < channels; ++channel) *sample++ = SampleAt(position, channel);
    }
    return buffer;
  });
}

void FrameNumberRenderer::RenderVideo(const conduit::RenderCompletion& completion, const Guid& id,
                                      const Seconds& time) {
  // Counts in units of one over the denominator, then divides by the units in a frame. With frames
  // of 1001/30000 s, a time of 1001/10000 s is 3003 units, which is frame 3.
  const long long frame =
      orvplayer::SecondsToTime(time, mFrameDuration.denominator()) / mFrameDuration.numerator();
  Request(completion, id, time, [frame] {
    const auto buffer = boost::make_shared<Buffer<unsigned char>>(kVideoHeaderBytes + sizeof frame);
    std::memcpy(buffer->mData.data() + kVideoHeaderBytes, &frame, sizeof frame);
    return buffer;
  });
}

long long FrameOf(const void* pixels) {
  long long frame = 0;
  // Copied bytewise, so the pixels need no alignment, but they must hold at least a whole long
  // long.
  std::memcpy(&frame, pixels, sizeof frame);
  return frame;
}

}  // namespace orvtest
