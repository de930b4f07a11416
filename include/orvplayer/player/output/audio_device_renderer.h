// The one object that feeds the audio device. It plays a single audio stream, the one last
// activated, and gives a single player, the one last connected, its master clock. Nothing is mixed.
// PlayerFactory registers and connects each player that it builds. To go back to an earlier player,
// or one that was deactivated, call ConnectToPlayer and then Activate. The device runs only while
// the connected player plays: another player that is activated and started is not heard, and its
// position stands.
//
// Threads: everything runs on the main thread, except Prime on the device's I/O thread, the master
// clock on the players' loops, and the four getters on any thread. Prime waits for no lock. It
// only tries the stream's locks (render, dispatch, prefetch reset, queue), and a busy one costs a
// block of silence or leaves a command to the next block; it takes one lock outright, that of the
// player's pause gate, once for each pause in place and each resumption from one. It needs no lock
// for what it uses: the main thread takes the I/O callback out of the device while it changes that.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/signals2/connection.hpp>

#include <orvaudiodevice/audio_device.h>
#include <orvplayer/export.h>
#include <orvplayer/pipeline/frames/scoped_audio_buffer.h>
#include <orvplayer/pipeline/streams/audio_playback_stream.h>
#include <orvplayer/pipeline/sync/lifeline.h>
#include <orvplayer/player/transport/player.h>

namespace orvplayer {

class ORVPLAYER_API AudioDeviceRenderer : public orvaudiodevice::AudioDeviceMessageReceiver,
                                          private boost::noncopyable {
 public:
  using DeviceStreamPtr = boost::intrusive_ptr<orvaudiodevice::AudioDeviceStream>;

  static const long kMinProcessingBlockSize = orvaudiodevice::GetMinimalIOBlocksize();
  static const long kMaxProcessingBlockSize = orvaudiodevice::GetMaximalIOBlocksize();

  // Creates the renderer when there is none.
  static AudioDeviceRenderer& Instance();
  // orvplayer::Initialize and orvplayer::Terminate call these.
  static void Initialize();
  static void Terminate();
  ~AudioDeviceRenderer() override;

  // From now on, activating `stream` makes it the one heard, and deactivating it ends all output.
  void RegisterPlaybackStream(boost::intrusive_ptr<PlaybackStream> stream);
  // The device starts and stops with `player`. The renderer holds it until it is deactivated or
  // another is connected.
  void ConnectToPlayer(boost::intrusive_ptr<Player> player);

  // Each is null when there is none. A device change replaces the device streams.
  boost::intrusive_ptr<AudioPlaybackStream> GetAudioPlaybackStream() const;
  boost::intrusive_ptr<Player> GetPlayer() const;
  DeviceStreamPtr GetInputStream() const;
  DeviceStreamPtr GetOutputStream() const;

  long GetProcessingBlockSize() const { return kMaxProcessingBlockSize; }
  // Whether the current device can play that sample rate.
  bool CanBeRendered(float rate) const;
  // For a stream that writes to the output stream itself, inside Render.
  void SetAudioStreamWritesDirectlyToDeviceStreams(bool writesDirectly) {
    mStreamWritesDirectlyToDeviceStreams = writesDirectly;
  }

  // The first inputs of the device; with `matchLabels`, under the device's own labels.
  static orvaudiodevice::ChannelMap CreateInputChannelMapForDeviceStream(long streamChannels,
                                                                         long deviceChannels,
                                                                         bool matchLabels);

 protected:
  void OnAudioIOBeginMessage(bool active, orvaudiodevice::MessageType type, long value,
                             orvcore::utility::UTF16String text) override;
  void OnAudioIOEndMessage(bool active, orvaudiodevice::MessageType type, long value,
                           orvcore::utility::UTF16String text) override;

  // The I/O callback: renders and writes one block.
  void Prime(unsigned long long sampleTime, bool isMME, bool wantsOutput);
  double OnGetMasterClock(unsigned long long& stamp, bool& isMME, bool& clockValid);

  void SetAudioPlaybackStream(boost::intrusive_ptr<AudioPlaybackStream> stream);
  // Builds the device streams and the scratch buffers for `layout`.
  void Reset(boost::intrusive_ptr<AudioPlaybackStream> stream,
             const orvmediatypes::AudioChannelLayout& layout, long blockSize, float rate,
             bool force, bool matchInputs);
  // Removes the device streams.
  void Disconnect();
  void OnStreamingStateChanged(bool started);

 private:
  using Connections = std::vector<boost::signals2::scoped_connection>;

  AudioDeviceRenderer();

  // audio_device_renderer.cpp
  template <class Pointer>
  void Replace(Pointer& field, Pointer value) {
    const std::lock_guard lock(mLifeline.GetMutex());
    field.swap(value);  // The old one is released after the lock.
  }
  void SetPlayer(boost::intrusive_ptr<Player> player);
  Player::MasterClockFunction MakeMasterClock(const Player& player) const;
  void OnStreamActivated(boost::intrusive_ptr<PlaybackStream> stream);
  void OnStreamDeactivated(boost::intrusive_ptr<PlaybackStream> stream);
  void OnStreamReady(boost::intrusive_ptr<PlaybackStream> /*stream*/) {}
  void OnPlayerActivated(boost::intrusive_ptr<Player> /*player*/) {}
  void OnPlayerDeactivated(boost::intrusive_ptr<Player> player);
  void OnInputMonitoringChanged(boost::intrusive_ptr<Player> player);
  void OnPunchingIn(boost::intrusive_ptr<Player> player);
  void OnScrubbingStarted(boost::intrusive_ptr<Player> player);
  void OnScrubbingStopped(boost::intrusive_ptr<Player> player);
  void StartDevice(orvaudiodevice::AudioDeviceAccessor& device);
  void StartStreaming(orvaudiodevice::AudioDeviceAccessor& device);
  void StopStreaming(orvaudiodevice::AudioDeviceAccessor& device);
  void ReadyInput();

  // io_callback.cpp
  void TakeUpPositionChange(AudioPlaybackStream& stream);
  void RenderBlock(AudioPlaybackStream& stream);
  void RouteChannels(float** rendered, long numChannels, long count);
  void WriteSamples(long count);
  void WriteFade(long count);
  void Write(float** channels, long count);
  void UpdateStreamingState();
  void SetStreamingState(long state);
  static unsigned long long ReadClockStamp();
  long GetStreamingState() const { return mStreamingState; }

  // device_routing.cpp
  void Rebuild(const boost::intrusive_ptr<AudioPlaybackStream>& stream, float rate);
  void CreateInputStream(orvaudiodevice::AudioDeviceAccessor& device, bool matchInputs);
  void ResizeScratchBuffers(long frames, long channels);
  void UpdatePlaybackStream();
  void OnMasterStreamDeviceRoutingChanged(boost::intrusive_ptr<AudioPlaybackStream> stream);
  void PausePlayer(bool playsOut);
  void UnpausePlayer();
  void RestoreInputMonitoring();

  // Set by the constructor. A player may outlive the renderer, so its clock holds the lifeline.
  Lifeline<AudioDeviceRenderer> mLifeline{this};
  const orvaudiodevice::IOCallback mPrimeFunction;

  // The main thread replaces these under the lifeline's mutex, and while Prime cannot be using
  // them.
  boost::intrusive_ptr<AudioPlaybackStream> mAudioPlaybackStream;
  DeviceStreamPtr mInputStream;
  DeviceStreamPtr mOutputStream;
  boost::intrusive_ptr<Player> mPlayer;
  std::atomic<Player*> mBorrowedPlayer{nullptr};  // mPlayer, for Prime.

  // The main thread's.
  long mNumChannels = 0;  // These three are those of the last Reset.
  long mBlockSize = 0;
  float mSampleRate = 44100.0F;
  Connections mStreamActivatedConnections;
  Connections mStreamDeactivatedConnections;
  Connections mStreamReadyConnections;
  Connections mPlayerConnections;
  boost::signals2::scoped_connection mStreamingStateChangedConnection;
  boost::signals2::scoped_connection mDeviceRoutingChangedConnection;
  int mPauseCount = 0;
  bool mPausedForDeviceChange = false;
  bool mSavedSyncStreamingState = false;
  bool mRestoreInputMonitoring = false;

  // Prime's. The main thread sizes them while the callback is out.
  long mRenderBlockSize = 0;
  long mNumMappedChannels = 0;            // The outputs that are not extra ones.
  std::vector<float*> mOutputChannels;    // The block under way, one array for each output.
  std::vector<float> mHeldSamples;        // The last sample written to each output.
  ScopedAudioBuffer mMonoToStereoBuffer;  // For the outputs that have no channel of the stream.
  ScopedAudioBuffer mFadeBuffer;
  bool mRampInPending = false;

  // Atomic: any thread.
  std::atomic<std::int32_t> mStreamingState{Playable::kStopped};  // What the device has taken up.
  std::atomic<bool> mWasScrubbing{false};
  std::atomic<bool> mClockValid{false};
  std::atomic<bool> mOutputWasCut{false};    // The held samples are no longer what was last heard.
  std::atomic<bool> mSoundHasRunOut{false};  // The playing stream did not fill its last block.
  std::atomic<bool> mStreamWritesDirectlyToDeviceStreams{false};
};

}  // namespace orvplayer
