// What runs on the device's I/O thread, and the master clock.
#include <orvplayer/player/output/audio_device_renderer.h>

#include <algorithm>
#include <span>

#include <orvcore/realtime.h>

namespace orvplayer {
namespace {

using orvaudiodevice::GetCurrentDevice;

constexpr long kRampLength = 128;
constexpr double kFlushLatencyMilliseconds = 60.0;

// Fades the start of a block in from `held`: each sample moves from it toward the block's own, so
// that what follows a pause or a shortfall is heard from its first sample.
void RampIn(std::span<float> block, float held) {
  const std::size_t length = std::min<std::size_t>(block.size(), kRampLength);
  for (std::size_t index = 0; index < length; ++index) {
    const float share = static_cast<float>(index) / static_cast<float>(length);
    block[index] = held + (block[index] - held) * share;
  }
}

void FadeOut(std::span<float> block, float held) {
  const auto length = static_cast<float>(block.size());
  for (std::size_t index = 0; index < block.size(); ++index) {
    block[index] = ((length - static_cast<float>(index)) * held) / length;
  }
}

void MixToMono(std::span<float* const> channels, std::span<float> mean) {
  std::copy_n(channels[0], mean.size(), mean.begin());
  if (channels.size() == 1) return;
  for (const float* channel : channels.subspan(1)) {
    for (std::size_t index = 0; index < mean.size(); ++index) mean[index] += channel[index];
  }
  for (float& sample : mean) sample /= static_cast<float>(channels.size());
}

// The device's view of the transport. Recording stays set until the stream stops.
std::uint32_t FollowStream(std::uint32_t state, const Playable& stream) {
  const bool playing = stream.IsPlaying();
  if (!playing && !(state & Playable::kStopped)) return Playable::kStopped;
  const std::uint32_t active = (playing ? Playable::kPlaying : 0U) |
                               (stream.IsPaused() ? Playable::kPaused : 0U) |
                               (stream.IsRecording() ? Playable::kRecording : 0U);
  return active == 0 ? Playable::kStopped : active | (state & Playable::kRecording);
}

}  // namespace

void AudioDeviceRenderer::Prime(unsigned long long /*sampleTime*/, bool isMME, bool wantsOutput) {
  if (!mAudioPlaybackStream) return;
  AudioPlaybackStream& stream = *mAudioPlaybackStream;
  const bool playing = stream.IsPlaying();
  const bool scrubbing = stream.IsScrubbing();
  if (stream.GetRenderPositionChangePending()) TakeUpPositionChange(stream);
  if (!wantsOutput || !mOutputStream) return;

  if (isMME) stream.SetIsMME(true);
  RenderBlock(stream);

  if (playing && !mClockValid) {
    mClockValid = true;
    // Before this block moves the device's clock on, so that the player counts the block.
    if (Player* const player = mBorrowedPlayer) player->OnMasterClockValid(ReadClockStamp());
  }
  if (!playing && !scrubbing && mWasScrubbing) GetCurrentDevice()->ResetStream(mOutputStream);
  UpdateStreamingState();
}

// The stream has jumped. A device that plays another sample rate than the stream's, and converts
// it behind a buffer of a sizeable latency, would go on playing the old position from that buffer,
// so the buffer is flushed, except during a take.
void AudioDeviceRenderer::TakeUpPositionChange(AudioPlaybackStream& stream) {
  const auto device = GetCurrentDevice();
  const double rate = device->GetSampleRate();
  const double latency = static_cast<double>(device->GetLatency(false)) / rate * 1000.0;
  if (!stream.IsRecording() && latency >= kFlushLatencyMilliseconds &&
      stream.GetTimeScale() != TruncateTime(rate)) {
    device->FlushBuffers();
  }
  stream.SetRenderPositionChangePending(false);
}

// What the stream cannot fill becomes a fade, and the next samples ramp in from where that ended,
// as those after a jump do.
void AudioDeviceRenderer::RenderBlock(AudioPlaybackStream& stream) {
  if (mOutputWasCut && mOutputWasCut.exchange(false)) {
    std::fill(mHeldSamples.begin(), mHeldSamples.end(), 0.0F);
  }
  float** rendered = nullptr;
  const long long result =
      stream.Render(mRenderBlockSize, mStreamWritesDirectlyToDeviceStreams ? nullptr : &rendered);
  const auto count = static_cast<long>(std::clamp<long long>(result, 0, mRenderBlockSize));
  if (stream.TakeJump()) mRampInPending = true;
  if (rendered && count > 0 && stream.GetNumChannels() > 0) {
    RouteChannels(rendered, stream.GetNumChannels(), count);
    WriteSamples(count);
  }
  if (count < mRenderBlockSize) WriteFade(mRenderBlockSize - count);
  // A block that falls between the stream's stop or pause and the device's must not count.
  if (stream.IsPlaying() && !stream.IsPaused()) {
    mSoundHasRunOut.store(count < mRenderBlockSize, std::memory_order_relaxed);
  }
}

// An output without a channel of its own carries the mean: a mono stream's second, or an extra one.
void AudioDeviceRenderer::RouteChannels(float** rendered, long numChannels, long count) {
  const auto ownChannels = static_cast<std::size_t>(std::min(numChannels, mNumMappedChannels));
  std::copy_n(rendered, ownChannels, mOutputChannels.begin());
  for (std::size_t output = ownChannels; output < mOutputChannels.size(); ++output) {
    mOutputChannels[output] = mMonoToStereoBuffer.GetBuffers()[output];
    MixToMono({rendered, static_cast<std::size_t>(numChannels)},
              {mOutputChannels[output], static_cast<std::size_t>(count)});
  }
}

void AudioDeviceRenderer::WriteSamples(long count) {
  if (std::exchange(mRampInPending, false)) {
    for (std::size_t output = 0; output < mOutputChannels.size(); ++output) {
      RampIn({mOutputChannels[output], static_cast<std::size_t>(count)}, mHeldSamples[output]);
    }
  }
  Write(mOutputChannels.data(), count);
}

void AudioDeviceRenderer::WriteFade(long count) {
  for (std::size_t output = 0; output < mHeldSamples.size(); ++output) {
    FadeOut({mFadeBuffer.GetBuffers()[output], static_cast<std::size_t>(count)},
            mHeldSamples[output]);
  }
  Write(mFadeBuffer.GetBuffers(), count);
  mRampInPending = true;
}

void AudioDeviceRenderer::Write(float** channels, long count) {
  mOutputStream->Write(channels, static_cast<long>(mHeldSamples.size()), count);
  for (std::size_t output = 0; output < mHeldSamples.size(); ++output) {
    mHeldSamples[output] = channels[output][count - 1];
  }
}

// The streaming state and the clock

void AudioDeviceRenderer::UpdateStreamingState() {
  if (!mAudioPlaybackStream) return;
  const auto old = static_cast<std::uint32_t>(GetStreamingState());
  const std::uint32_t state = FollowStream(old, *mAudioPlaybackStream);
  if (state != old) {
    if (state == Playable::kStopped) mClockValid = false;
    SetStreamingState(static_cast<long>(state));
  }
  mWasScrubbing.store(mAudioPlaybackStream->IsScrubbing(), std::memory_order_relaxed);
}

void AudioDeviceRenderer::SetStreamingState(long state) {
  mStreamingState = static_cast<std::int32_t>(state);
  if (Player* const player = mBorrowedPlayer) player->OnSyncStreamingState(state, ReadClockStamp());
}

// Where the device's clock is now, as a stamp that a read of the master clock counts from.
unsigned long long AudioDeviceRenderer::ReadClockStamp() {
  unsigned long long stamp = 0;
  if (const auto device = GetCurrentDevice()) device->GetClockTime(stamp);
  return stamp;
}

double AudioDeviceRenderer::OnGetMasterClock(unsigned long long& stamp, bool& isMME,
                                             bool& clockValid) {
  const auto device = GetCurrentDevice();
  clockValid = device && mClockValid;
  // The flag would have the player skip its wait for the output latency. No class of device may
  // set it: a device's clock runs on through a seek or a pause, so only the player can wait.
  isMME = false;
  const double seconds = clockValid ? device->GetClockTime(stamp) : 0.0;
  if (orvaudiodevice::IsNullAudioDevice(false)) UpdateStreamingState();
  return seconds;
}

}  // namespace orvplayer
