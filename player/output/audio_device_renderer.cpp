// The renderer's life, and how it follows streams and players.
#include <orvplayer/player/output/audio_device_renderer.h>

#include <mutex>
#include <utility>

#include <orvcore/immortal.h>
#include <orvplayer/pipeline/sync/main_thread.h>

#include "player/output/callback_pause.h"

namespace orvplayer {
namespace {

using orvaudiodevice::AudioDeviceAccessor;
using orvaudiodevice::GetCurrentDevice;

std::unique_ptr<AudioDeviceRenderer>& HeldInstance() {
  static const orvcore::Immortal<std::unique_ptr<AudioDeviceRenderer>> mInstance;
  return *mInstance;
}

bool IsMME(const AudioDeviceAccessor& device) {
  return device.GetDeviceClassID(0) == orvaudiodevice::kDeviceClassMME;
}

}  // namespace

// Defined here, so that the DLL exports them for a host that binds a reference to one.
const long AudioDeviceRenderer::kMinProcessingBlockSize;
const long AudioDeviceRenderer::kMaxProcessingBlockSize;

AudioDeviceRenderer& AudioDeviceRenderer::Instance() {
  if (!HeldInstance()) Initialize();
  return *HeldInstance();
}

void AudioDeviceRenderer::Initialize() { HeldInstance().reset(new AudioDeviceRenderer()); }

void AudioDeviceRenderer::Terminate() { HeldInstance().reset(); }

AudioDeviceRenderer::AudioDeviceRenderer()
    : AudioDeviceMessageReceiver(true),
      mPrimeFunction([this](unsigned long long sampleTime, bool isMME, bool wantsOutput) {
        Prime(sampleTime, isMME, wantsOutput);
      }) {}

AudioDeviceRenderer::~AudioDeviceRenderer() {
  InstallIOCallback({});
  mLifeline.Cut();
}

boost::intrusive_ptr<AudioPlaybackStream> AudioDeviceRenderer::GetAudioPlaybackStream() const {
  const std::lock_guard lock(mLifeline.GetMutex());
  return mAudioPlaybackStream;
}

boost::intrusive_ptr<Player> AudioDeviceRenderer::GetPlayer() const {
  const std::lock_guard lock(mLifeline.GetMutex());
  return mPlayer;
}

auto AudioDeviceRenderer::GetInputStream() const -> DeviceStreamPtr {
  const std::lock_guard lock(mLifeline.GetMutex());
  return mInputStream;
}

auto AudioDeviceRenderer::GetOutputStream() const -> DeviceStreamPtr {
  const std::lock_guard lock(mLifeline.GetMutex());
  return mOutputStream;
}

// Streams

void AudioDeviceRenderer::RegisterPlaybackStream(boost::intrusive_ptr<PlaybackStream> stream) {
  if (!stream) return;
  const auto connect = [this](Connections& list, auto& signal, auto handler) {
    std::erase_if(list, [](const auto& connection) { return !connection.connected(); });
    list.emplace_back(signal.connect(std::bind_front(handler, this)));
  };
  connect(mStreamActivatedConnections, stream->GetStreamActivatedSignal(),
          &AudioDeviceRenderer::OnStreamActivated);
  connect(mStreamDeactivatedConnections, stream->GetStreamDeactivatedSignal(),
          &AudioDeviceRenderer::OnStreamDeactivated);
  connect(mStreamReadyConnections, stream->GetStreamReadySignal(),
          &AudioDeviceRenderer::OnStreamReady);
}

void AudioDeviceRenderer::OnStreamActivated(boost::intrusive_ptr<PlaybackStream> stream) {
  const auto audio = boost::dynamic_pointer_cast<AudioPlaybackStream>(stream);
  if (!audio) return;
  // The stream heard already keeps its device streams, and the input that they hold for a take,
  // while their format is still its own.
  const auto channels = static_cast<long>(audio->GetAudioOutputFormat().GetChannelLayout().size());
  const auto rate = static_cast<float>(audio->GetTimeScale());
  if (audio == mAudioPlaybackStream && mOutputStream && channels == mNumChannels &&
      rate == mSampleRate) {
    return;
  }
  InstallIOCallback({});
  Rebuild(audio, rate);
  SetAudioPlaybackStream(audio);
  InstallIOCallback(mPrimeFunction);
  // A stream that played on unheard finds the device as the other player left it, maybe stopped.
  const auto device = GetCurrentDevice();
  if (device && audio->IsPlaying()) StartStreaming(*device);
}

void AudioDeviceRenderer::OnStreamDeactivated(boost::intrusive_ptr<PlaybackStream> /*stream*/) {
  InstallIOCallback({});
  Disconnect();
  SetAudioPlaybackStream(nullptr);
}

void AudioDeviceRenderer::SetAudioPlaybackStream(boost::intrusive_ptr<AudioPlaybackStream> stream) {
  const CallbackPause pause;
  if (stream) {
    // The signal comes on whichever thread changed the routing.
    mDeviceRoutingChangedConnection = stream->GetAudioDeviceRoutingChangedSignal().connect(
        [lifeline = mLifeline](const boost::intrusive_ptr<AudioPlaybackStream>& sender) {
          MainThread::CallFunction([lifeline, sender] {
            if (auto* renderer = lifeline.Peek())
              renderer->OnMasterStreamDeviceRoutingChanged(sender);
          });
        });
  }
  Replace(mAudioPlaybackStream, std::move(stream));
  UpdatePlaybackStream();
  SetStreamingState(Playable::kStopped);
}

// Players

void AudioDeviceRenderer::ConnectToPlayer(boost::intrusive_ptr<Player> player) {
  SetPlayer(player);
  if (!player) return;
  const auto connect = [this](auto& signal, auto handler) {
    return signal.connect(std::bind_front(handler, this));
  };
  mPlayerConnections.clear();
  const auto follow = [&](auto& signal, auto handler) {
    mPlayerConnections.emplace_back(connect(signal, handler));
  };
  follow(player->GetActivatedSignal(), &AudioDeviceRenderer::OnPlayerActivated);
  follow(player->GetDeactivatedSignal(), &AudioDeviceRenderer::OnPlayerDeactivated);
  follow(player->GetInputMonitoringChangedSignal(), &AudioDeviceRenderer::OnInputMonitoringChanged);
  follow(player->mPunchingInSignal, &AudioDeviceRenderer::OnPunchingIn);
  follow(player->GetScrubbingStartedSignal(), &AudioDeviceRenderer::OnScrubbingStarted);
  follow(player->GetScrubbingStoppedSignal(), &AudioDeviceRenderer::OnScrubbingStopped);
  if (player->GetSyncStreamingStateToMasterClock()) {
    mStreamingStateChangedConnection = connect(player->GetStreamingStateChangedSignal(),
                                               &AudioDeviceRenderer::OnStreamingStateChanged);
  }
  player->SetMasterClockFunction(MakeMasterClock(*player));
}

// The device's clock, for a player whose sound the device plays, whichever of its streams that is.
// A player that another player's stream has silenced has no valid clock, so its position holds
// where its sound broke off. The player reads its clock only from its own loop, which holds it.
Player::MasterClockFunction AudioDeviceRenderer::MakeMasterClock(const Player& player) const {
  return [lifeline = mLifeline, player = &player](auto& stamp, bool& isMME, bool& clockValid) {
    const auto master = player->GetMasterPlaybackStream();
    double seconds = 0.0;
    clockValid = false;
    lifeline.Visit([&](AudioDeviceRenderer& renderer) {
      seconds = renderer.OnGetMasterClock(stamp, isMME, clockValid);
      const PlaybackStream* const heard = renderer.mAudioPlaybackStream.get();
      if (heard == master.get()) return;
      bool ownsHeard = false;
      player->ForEachStream([&](const PlaybackStream& stream) { ownsHeard |= &stream == heard; });
      if (ownsHeard) return;
      clockValid = false;
      seconds = 0.0;
    });
    return seconds;
  };
}

void AudioDeviceRenderer::SetPlayer(boost::intrusive_ptr<Player> player) {
  mBorrowedPlayer = player.get();
  // Installing the callback anew waits for a block that may still use the old player, and loses
  // none.
  if (const auto device = GetCurrentDevice()) device->SetIOCallback(device->GetIOCallback());
  Replace(mPlayer, std::move(player));
}

void AudioDeviceRenderer::OnPlayerDeactivated(boost::intrusive_ptr<Player> player) {
  mPlayerConnections.clear();
  mStreamingStateChangedConnection.disconnect();
  mDeviceRoutingChangedConnection.disconnect();
  if (player == mPlayer) SetPlayer(nullptr);
}

void AudioDeviceRenderer::OnInputMonitoringChanged(boost::intrusive_ptr<Player> /*player*/) {
  const auto device = GetCurrentDevice();
  const auto& stream = mAudioPlaybackStream;
  if (!device || !stream || !stream->IsInputMonitoring()) return;
  device->PrepareInput();
  if (!stream->IsRecording() && !stream->IsRecordPending()) device->ResetStream(mInputStream);
}

void AudioDeviceRenderer::OnPunchingIn(boost::intrusive_ptr<Player> /*player*/) {
  if (mAudioPlaybackStream && mAudioPlaybackStream->IsRecordPending()) ReadyInput();
}

// Starting and stopping the device

// A player that is playing, or paused in place, has the device running already.
void AudioDeviceRenderer::OnScrubbingStarted(boost::intrusive_ptr<Player> player) {
  const auto device = GetCurrentDevice();
  if (device && player && !player->IsPlaying()) StartDevice(*device);
}

void AudioDeviceRenderer::OnScrubbingStopped(boost::intrusive_ptr<Player> player) {
  const auto device = GetCurrentDevice();
  if (!device || !player || player->IsPlaying() || device->IsAlwaysRunning()) return;
  device->Stop();
  mOutputWasCut = true;
}

void AudioDeviceRenderer::StartDevice(AudioDeviceAccessor& device) {
  if (device.IsAlwaysRunning()) return;
  device.SetIOCallback(mPrimeFunction);
  device.Start();
}

void AudioDeviceRenderer::OnStreamingStateChanged(bool started) {
  const auto device = GetCurrentDevice();
  if (!device) return;
  UpdatePlaybackStream();
  started ? StartStreaming(*device) : StopStreaming(*device);
}

void AudioDeviceRenderer::StartStreaming(AudioDeviceAccessor& device) {
  const auto& stream = mAudioPlaybackStream;
  mWasScrubbing = false;
  if (stream && stream->IsInputMonitoring() && IsMME(device)) device.FlushBuffers();
  if (stream && stream->IsPaused() && stream->IsRecording()) device.ResetStream(mInputStream);
  StartDevice(device);
  if (stream && (stream->IsRecording() || stream->IsRecordPending())) ReadyInput();
  // Prime marks the clock valid once it renders a block, but the null device calls no I/O
  // callback, so its clock is valid from the start.
  if (orvaudiodevice::IsNullAudioDevice(false)) mClockValid = true;
}

void AudioDeviceRenderer::StopStreaming(AudioDeviceAccessor& device) {
  // At the end of the range the last samples may still be on their way, with only silence behind.
  if (mSoundHasRunOut.exchange(false) && !device.IsAlwaysRunning()) {
    device.StopAfterTail();
  } else if (!orvaudiodevice::IsNullAudioDevice(false)) {
    device.FlushBuffers();
    if (!device.IsAlwaysRunning()) device.Stop();
  }
  // A device that has stopped makes no callback that could take the stop up.
  mOutputWasCut = true;
  mClockValid = false;
  SetStreamingState(Playable::kStopped);
}

// Opens the input, and drops what it has gathered so far, so that the take begins with new input.
void AudioDeviceRenderer::ReadyInput() {
  const auto device = GetCurrentDevice();
  if (!device) return;
  device->PrepareInput();
  device->ResetStream(mInputStream);
}

}  // namespace orvplayer
