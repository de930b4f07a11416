// The device streams and their channel maps, and what a change of the device does to playback.
#include <orvplayer/player/output/audio_device_renderer.h>

#include <algorithm>
#include <array>
#include <utility>

#include "player/output/callback_pause.h"

namespace orvplayer {
namespace {

using orvaudiodevice::ChannelMap;
using orvaudiodevice::GetCurrentDevice;
using orvaudiodevice::GetDeviceChannelMap;
using orvaudiodevice::MessageType;
using orvmediatypes::AudioChannelLayout;

// When one of these begins, the I/O callback is removed, and the player is paused or stopped if it
// was playing.
constexpr std::array kInterruptingChanges{
    orvaudiodevice::kMessageDeviceLost,         orvaudiodevice::kMessageDeviceChanged,
    orvaudiodevice::kMessageDeviceClassChanged, orvaudiodevice::kMessageChannelsChanged,
    orvaudiodevice::kMessageBlockSizeChanged,   orvaudiodevice::kMessageSampleRateChanged,
    orvaudiodevice::kMessageClockSourceChanged, orvaudiodevice::kMessageLatencyChanged};

// The list above without the lost device and the clock source, which on their own leave the device
// streams as they are.
constexpr std::array kChangesThatNeedNewStreams{
    orvaudiodevice::kMessageDeviceChanged,     orvaudiodevice::kMessageDeviceClassChanged,
    orvaudiodevice::kMessageChannelsChanged,   orvaudiodevice::kMessageBlockSizeChanged,
    orvaudiodevice::kMessageSampleRateChanged, orvaudiodevice::kMessageLatencyChanged};

// Each channel takes the output of the first entry of the layout whose output is still free. An
// entry without a label goes by position, and a mono stream gets two outputs.
ChannelMap CreateOutputChannelMap(const AudioChannelLayout& layout, const ChannelMap& outputs) {
  // Mono asks for 2 outputs and a six-channel layout for 6; a device with fewer outputs caps
  // either.
  const long wanted = std::max(static_cast<long>(layout.size()), 2L);
  ChannelMap map =
      ChannelMap::CreateDefaultChannelMap(std::min(wanted, outputs.GetNumberOfChannels()));
  for (long channel = 0; channel < map.GetNumberOfChannels(); ++channel) {
    for (const auto& entry : layout) {
      const auto label = entry.GetChannelLabel();
      long output = outputs.GetDeviceChannelIndexForChannelLabel(label);
      // A labelled entry that the device lacks is passed over instead of being put on some output
      // by position.
      if (output < 0 && label == orvmediatypes::AudioChannelLabel::kNone) {
        output = outputs.GetDeviceChannelIndexForChannelLabelIndex(channel);
      }
      // The map is searched as filled so far, so two channels do not share an output: once channel
      // 0 holds the left one, channel 1 passes over it and takes the right. A channel that finds
      // none keeps its default entry.
      if (output >= 0 && map.Find(output) == ChannelMap::kNoChannel) {
        map.SetChannel(channel, output);
        break;
      }
    }
  }
  return map;
}

void AddExtraOutputs(ChannelMap& map, const std::set<long>& extraOutputs) {
  // One snapshot is enough, as the set holds no output twice.
  const std::vector<long> used = map.GetDeviceChannels();
  for (const long output : extraOutputs) {
    if (std::find(used.begin(), used.end(), output) != used.end()) continue;
    map.AddChannel(orvmediatypes::CreateMonoChannelLayout(), output);
  }
}

}  // namespace

// Both ends of the range count, and without a device no rate can be rendered.
bool AudioDeviceRenderer::CanBeRendered(float rate) const {
  if (!GetCurrentDevice()) return false;
  float lowest = 0;
  float highest = 0;
  orvaudiodevice::GetSupportedSampleRateRange(lowest, highest);
  return lowest <= rate && rate <= highest;
}

// Device streams

void AudioDeviceRenderer::Rebuild(const boost::intrusive_ptr<AudioPlaybackStream>& stream,
                                  float rate) {
  const auto device = GetCurrentDevice();
  if (!device) return;
  // Without a stream the layout is empty, and Reset then takes the old device streams down and
  // makes no new ones.
  const auto layout =
      stream ? stream->GetAudioOutputFormat().GetChannelLayout() : AudioChannelLayout();
  const bool matchInputs = !stream || !stream->WantsAllAvailableInputs();
  // Forced, because the device or its routing may have changed while channel count, block size and
  // rate stayed the same.
  Reset(stream, layout, device->GetIOBlockSize(), rate, true, matchInputs);
}

// Replaces both device streams and everything sized to them. Unless forced, it returns early when
// channel count, block size and rate are unchanged; labels are not compared.
void AudioDeviceRenderer::Reset(boost::intrusive_ptr<AudioPlaybackStream> stream,
                                const AudioChannelLayout& layout, long blockSize, float rate,
                                bool force, bool matchInputs) {
  const auto numChannels = static_cast<long>(layout.size());
  if (!force && numChannels == mNumChannels && blockSize == mBlockSize && rate == mSampleRate)
    return;
  // Prime uses the output stream, the channel counts and the scratch buffers, so no block may run
  // until they fit each other again.
  const CallbackPause pause;
  Disconnect();
  mNumChannels = numChannels;
  mBlockSize = blockSize;
  mRenderBlockSize = blockSize;
  mSampleRate = rate;
  // Prime sets it again with the first block that comes from an MME device.
  if (stream) stream->SetIsMME(false);

  const auto device = GetCurrentDevice();
  // Without an output stream Prime renders nothing. The rate is recorded all the same, since
  // OnAudioIOEndMessage rebuilds with it.
  if (!device || layout.empty() || device->GetOutputChannelList().empty()) return;
  ChannelMap map = CreateOutputChannelMap(layout, GetDeviceChannelMap(false));
  // Counted before the extra outputs join, because RouteChannels gives the stream's own channels
  // to these at most and the mean to the rest. A stereo stream with one extra output has 2 mapped
  // channels out of 3.
  mNumMappedChannels = map.GetNumberOfChannels();
  if (stream) AddExtraOutputs(map, stream->GetExtraDeviceChannelOutput());
  ResizeScratchBuffers(blockSize, map.GetNumberOfChannels());
  Replace(mOutputStream, device->CreateStream(false, map, rate));
  CreateInputStream(*device, matchInputs);
  // The input has closed along with its old stream.
  if (stream && (stream->IsInputMonitoring() || stream->IsRecording())) device->PrepareInput();
}

// With matchInputs, a stereo stream on a device with 8 inputs opens 2 of them, otherwise all 8. A
// device without inputs leaves the input stream null, as Disconnect made it.
void AudioDeviceRenderer::CreateInputStream(orvaudiodevice::AudioDeviceAccessor& device,
                                            bool matchInputs) {
  const long inputs = device.GetNumberOfChannels(true);
  if (inputs <= 0) return;
  const ChannelMap map = CreateInputChannelMapForDeviceStream(matchInputs ? mNumChannels : inputs,
                                                              inputs, matchInputs);
  Replace(mInputStream, device.CreateStream(true, map, mSampleRate));
}

ChannelMap AudioDeviceRenderer::CreateInputChannelMapForDeviceStream(long streamChannels,
                                                                     long deviceChannels,
                                                                     bool matchLabels) {
  ChannelMap map = ChannelMap::CreateDefaultChannelMap(std::min(streamChannels, deviceChannels));
  if (!matchLabels) return map;
  const ChannelMap inputs = GetDeviceChannelMap(true);
  for (long channel = 0; channel < map.GetNumberOfChannels(); ++channel) {
    const AudioChannelLayout layout = inputs.GetChannelLayout(channel);
    // The first label that the device can place decides the input, and the channel's layout goes
    // with it. If none can be placed, the default entry stays.
    for (const auto& entry : layout) {
      const long input = inputs.GetDeviceChannelIndexForChannelLabel(entry.GetChannelLabel());
      if (input == ChannelMap::kNoChannel) continue;
      map.SetChannel(channel, input);
      map.SetChannelLayout(channel, layout);
      break;
    }
  }
  return map;
}

void AudioDeviceRenderer::Disconnect() {
  // Inside Reset this pause nests: it finds the callback already removed and puts back that empty
  // one, so the outer pause still holds.
  const CallbackPause pause;
  const auto device = GetCurrentDevice();
  for (DeviceStreamPtr* stream : {&mInputStream, &mOutputStream}) {
    if (device && *stream) device->RemoveStream(*stream);
    Replace(*stream, DeviceStreamPtr());
  }
}

// Call it with the I/O callback paused, since the arrays that a block works on may move.
void AudioDeviceRenderer::ResizeScratchBuffers(long frames, long channels) {
  const auto numFrames = static_cast<std::size_t>(std::max(frames, kMaxProcessingBlockSize));
  const auto numChannels = static_cast<std::size_t>(channels);
  mOutputChannels.assign(numChannels, nullptr);
  // Zeroes make the next ramp start from silence. The size of this array also serves as the number
  // of outputs, extra ones included, in Write and WriteFade.
  mHeldSamples.assign(numChannels, 0.0F);
  mFadeBuffer.Reset(numFrames, numChannels);
  mMonoToStereoBuffer.Reset(numFrames, numChannels);
}

// Hands the device's latencies and block size to the stream, in the stream's own samples.
void AudioDeviceRenderer::UpdatePlaybackStream() {
  const auto device = GetCurrentDevice();
  if (!device || !mAudioPlaybackStream) return;
  AudioPlaybackStream& stream = *mAudioPlaybackStream;
  const long long timeScale = stream.GetTimeScale();
  // At a device rate of 48000, latencies of 480 for the device and 32 for its stream make 512
  // samples, which are 1024 for a stream at 96000.
  const auto latencyOf = [&](bool input, const DeviceStreamPtr& deviceStream) {
    const long samples =
        device->GetLatency(input) + (deviceStream ? deviceStream->GetLatency() : 0);
    return RescaleTime(samples, TruncateTime(device->GetSampleRate()), timeScale);
  };
  stream.SetInputLatency(latencyOf(true, mInputStream));
  // This one stays in the device's samples and leaves out the device stream's share.
  stream.SetUnscaledOutputLatency(device->GetLatency(false));
  stream.SetOutputLatency(latencyOf(false, mOutputStream));
  stream.SetSampleSize(device->GetIOBlockSize());

  const long blockSize = device->GetIOBlockSizeForSampleRate(static_cast<float>(timeScale));
  // Starting and stopping come through here too, and without a change of size they need no pause,
  // which would be heard as silence.
  if (blockSize == mRenderBlockSize) return;
  const CallbackPause pause;
  mRenderBlockSize = blockSize;
  ResizeScratchBuffers(blockSize, static_cast<long>(mHeldSamples.size()));
}

void AudioDeviceRenderer::OnMasterStreamDeviceRoutingChanged(
    boost::intrusive_ptr<AudioPlaybackStream> stream) {
  // The call was queued for the main thread, and another stream may have taken over since.
  if (!stream || stream != mAudioPlaybackStream) return;
  // Spans both calls, because Rebuild sets the render block size to the device's own and
  // UpdatePlaybackStream then fits it to the stream's rate. No block may run in between.
  const CallbackPause pause;
  Rebuild(stream, mSampleRate);
  UpdatePlaybackStream();
}

// Device changes. Each handler turns to the player last, since its slots may shut the library down.

void AudioDeviceRenderer::OnAudioIOBeginMessage(bool active, MessageType type, long /*value*/,
                                                orvcore::utility::UTF16String /*text*/) {
  if (!active || std::ranges::find(kInterruptingChanges, type) == kInterruptingChanges.end())
    return;
  // From here no block is rendered until OnAudioIOEndMessage installs the callback again.
  InstallIOCallback({});
  mPausedForDeviceChange = false;
  // A reference of its own keeps the player alive even if a slot makes the renderer let go of it.
  const auto player = mPlayer;
  if (!player) return;

  const bool cannotResume =
      player->MasterStreamHasSignificantDelay() || orvaudiodevice::IsNullAudioDevice(false);
  // A paused player is stopped for good as well; only one that plays, and can resume, is set to
  // restart.
  if (player->IsPaused() || (player->IsPlaying() && cannotResume)) {
    player->StopSynchronous(true, true);
  } else if (player->IsPlaying()) {
    mPausedForDeviceChange = true;
    PausePlayer(type != orvaudiodevice::kMessageDeviceLost);
  } else if (mAudioPlaybackStream && mAudioPlaybackStream->IsInputMonitoring()) {
    // RestoreInputMonitoring reads this when the change ends.
    mRestoreInputMonitoring = true;
    player->SetInputMonitoring(false);
  }
}

void AudioDeviceRenderer::OnAudioIOEndMessage(bool active, MessageType /*type*/, long /*value*/,
                                              orvcore::utility::UTF16String /*text*/) {
  if (!active) return;
  if (std::ranges::any_of(kChangesThatNeedNewStreams,
                          [this](auto type) { return HasChanged(type); })) {
    const CallbackPause pause;
    Rebuild(mAudioPlaybackStream, mSampleRate);
    UpdatePlaybackStream();
  }
  // Needed even when the streams were kept, since the begin message took the callback away. It
  // follows the pause above, whose end puts back the callback it found.
  InstallIOCallback(mPrimeFunction);
  mPauseCount > 0 ? UnpausePlayer() : RestoreInputMonitoring();
}

// A device that changes plays all that was rendered first, so play goes on after that, as after a
// pause in place, rather than from the estimate of what had been heard. A lost device plays nothing
// more; a scrub window is not where the host has put the play head; a jump that is not rendered
// yet, or that the stop applies, goes on from where it leads.
void AudioDeviceRenderer::PausePlayer(bool playsOut) {
  const auto player = mPlayer;
  // Counts even without a player, so that each UnpausePlayer has its match. Of nested pauses only
  // the outermost acts: the count runs 1, 2, 1, 0.
  if (++mPauseCount != 1 || !player) return;
  mSavedSyncStreamingState = player->GetSyncStreamingStateToMasterClock();
  player->SetSyncStreamingStateToMasterClock(false);
  const auto master = player->GetMasterPlaybackStream();
  const bool heard = playsOut && master && master == mAudioPlaybackStream &&
                     !player->IsScrubbing() && !master->GetRenderPositionChangePending();
  // Both positions are read before the stop, which may move the player.
  const long long position = player->GetPosition();
  long long rendered = heard ? player->GetPausedPosition() : kNone;
  player->StopForRestart(true);
  if (rendered == kNone || !player->WillRestart()) return;
  // A position that differs after the stop means that the stop applied a jump, which must win. If
  // it reads 48000 before and after, and 48512 was rendered, play restarts from 48512.
  const bool jumped = player->GetPosition() != position || master->GetRenderPositionChangePending();
  if (!jumped) player->MoveTo(rendered);
}

void AudioDeviceRenderer::UnpausePlayer() {
  const auto player = mPlayer;
  if (--mPauseCount != 0 || !player) return;
  // Undoes what PausePlayer switched off, before the player restarts or stops.
  if (mSavedSyncStreamingState) player->SetSyncStreamingStateToMasterClock(true);
  // The exchange clears the flag whatever follows. Null device and delay are asked about again,
  // because the device may now be a different one.
  const bool resumes = std::exchange(mPausedForDeviceChange, false) &&
                       !orvaudiodevice::IsNullAudioDevice(false) &&
                       !player->MasterStreamHasSignificantDelay();
  if (resumes) {
    player->Restart();
  } else {
    // The host must learn that play is over.
    player->StopSynchronous(true, true);
  }
}

void AudioDeviceRenderer::RestoreInputMonitoring() {
  const auto player = mPlayer;
  // Without a player the exchange is not reached, and the request stays set.
  if (player && std::exchange(mRestoreInputMonitoring, false)) player->SetInputMonitoring(true);
}

}  // namespace orvplayer
