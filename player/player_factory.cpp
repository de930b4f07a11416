/*
 * Builds players around one audio source, either a generated tone or an audio renderer that may
 * come with video. Both Create overloads check their arguments first and return null after a trace
 * line, so a refused request registers nothing with the device. The audio source then goes into a
 * stream that becomes the player's master, and stream and player are attached to the shared
 * AudioDeviceRenderer. Video is added last, because the player converts its range from the
 * master's time scale to that of each stream it takes in.
 */
#include <orvplayer/player/player_factory.h>

#include <cmath>
#include <utility>

#include <orvplayer/pipeline/sources/conduit_audio_prefetch_source.h>
#include <orvplayer/pipeline/sources/conduit_video_prefetch_source.h>
#include <orvplayer/pipeline/sources/tone_prefetch_source.h>
#include <orvplayer/player/output/audio_device_renderer.h>

#include "pipeline/sync/trace_site.h"

namespace orvplayer::PlayerFactory {
namespace {

using PlayerPtr = boost::intrusive_ptr<Player>;
using AudioStreamPtr = boost::intrusive_ptr<AudioPlaybackStream>;

// Of the four frames of rendered audio, one stays behind the play head, for a turn.
constexpr long long kRenderedAudioPurgeDistance = 2;
// Scrubbing gets one frame for every two of video: a rate of 30 gives 15.
constexpr double kScrubFramesPerVideoFrame = 0.5;

constexpr const char* kUnplayableRate = "the device cannot play the sample rate";
constexpr const char* kNegativeDuration = "the duration is negative";

PlayerPtr Refuse(const char* reason) {
  gPlayerTrace.Write("Cannot create a player: ", reason);
  return nullptr;
}

AudioStreamPtr CreateAudioStream(std::unique_ptr<AudioPrefetchSource> source, float sampleRate) {
  // Duration and channel count are read while the pointer still owns the source; release() below
  // hands it to the stream and leaves the pointer empty.
  const long long duration = source->GetDuration();
  const auto channels = static_cast<long>(source->GetChannelLayout().size());
  return new AudioPlaybackStream(TruncateTime(sampleRate),
                                 AudioDeviceRenderer::kMaxProcessingBlockSize, {source.release()},
                                 duration, channels, true);
}

boost::intrusive_ptr<VideoPlaybackStream> CreateVideoStream(
    boost::shared_ptr<conduit::VideoRenderer> prefetchRenderer,
    boost::shared_ptr<conduit::VideoRenderer> displayRenderer,
    const orvmediatypes::FrameRate& frameRate, const boost::rational<long long>& duration) {
  // A frame's length as a fraction in lowest terms supplies both the time scale and the frame
  // duration: 1/25 is passed on below as 25 and 1.
  const boost::rational<long long> frameDuration = orvmediatypes::TimeToRatioTime(
      orvmediatypes::TickTime::TicksToTime(frameRate.GetTicksPerFrame()));
  auto source = std::make_unique<ConduitVideoPrefetchSource>(std::move(prefetchRenderer),
                                                             frameDuration, duration);
  const long long videoDuration = source->GetDuration();
  return new ConduitVideoPlaybackStream(frameDuration.denominator(), frameDuration.numerator(),
                                        {source.release()}, videoDuration,
                                        std::move(displayRenderer));
}

PlayerPtr CreateConnectedPlayer(const AudioStreamPtr& stream) {
  PlayerPtr player = Player::Create();
  // The master goes in first, since the range set next is in its time scale and is passed on to
  // the streams already present.
  player->SetMasterPlaybackStream(stream);
  player->SetStartTime(0);
  player->SetEndTime(stream->GetDuration());
  player->SetSyncStreamingStateToMasterClock(true);
  AudioDeviceRenderer& renderer = AudioDeviceRenderer::Instance();
  renderer.RegisterPlaybackStream(stream);
  renderer.ConnectToPlayer(player);
  return player;
}

}  // namespace

PlayerPtr Create(float frequency, float sampleRate, long long duration) {
  // The negated comparison also refuses NaN, which `frequency <= 0` would let through. Infinity
  // passes it and needs its own test.
  if (!(frequency > 0) || std::isinf(frequency)) return Refuse("the frequency is not positive");
  if (duration < 0) return Refuse(kNegativeDuration);
  if (!AudioDeviceRenderer::Instance().CanBeRendered(sampleRate)) return Refuse(kUnplayableRate);

  auto tone = std::make_unique<TonePrefetchSource>(frequency, sampleRate, duration,
                                                   orvmediatypes::CreateStereoChannelLayout());
  return CreateConnectedPlayer(CreateAudioStream(std::move(tone), sampleRate));
}

PlayerPtr Create(boost::shared_ptr<conduit::AudioRenderer> audioRenderer,
                 const conduit::AudioRenderOptions& options,
                 boost::shared_ptr<conduit::VideoRenderer> prefetchVideoRenderer,
                 boost::shared_ptr<conduit::VideoRenderer> displayVideoRenderer,
                 const orvmediatypes::FrameRate& frameRate,
                 const boost::rational<long long>& duration) {
  const auto sampleRate = static_cast<float>(options.GetSampleRate().GetValue());
  // The display renderer alone decides: a prefetch renderer without one is ignored, and the player
  // has audio only.
  const bool hasVideo = displayVideoRenderer != nullptr;
  // Audio alone may come without a usable frame rate; the scrubbing rate then stays at its
  // default.
  const bool hasFrameRate = frameRate.GetTicksPerFrame() > 0;
  if (!audioRenderer) return Refuse("there is no audio renderer");
  if (options.GetChannelLayout().empty()) return Refuse("the channel layout is empty");
  // A boost::rational keeps its denominator positive, so the numerator carries the sign. Zero is
  // accepted.
  if (duration.numerator() < 0) return Refuse(kNegativeDuration);
  if (hasVideo && !prefetchVideoRenderer) return Refuse("there is no prefetch video renderer");
  if (hasVideo && !hasFrameRate) return Refuse("the frame rate is not positive");
  if (!AudioDeviceRenderer::Instance().CanBeRendered(sampleRate)) return Refuse(kUnplayableRate);

  const AudioStreamPtr audio = CreateAudioStream(
      std::make_unique<ConduitAudioPrefetchSource>(std::move(audioRenderer), options, duration),
      sampleRate);
  audio->SetPrePadMedia(false);
  audio->SetPrefetchFramePurgeDistance(kRenderedAudioPurgeDistance);
  PlayerPtr player = CreateConnectedPlayer(audio);
  // This rate is shared by all players, and the Player constructor resets it to the default, so it
  // has to be set after the player is created.
  if (hasFrameRate) Player::SetScrubbingFrameRate(frameRate.GetValue() * kScrubFramesPerVideoFrame);
  if (hasVideo) {
    player->SetVideoPlaybackStream(CreateVideoStream(
        std::move(prefetchVideoRenderer), std::move(displayVideoRenderer), frameRate, duration));
  }
  return player;
}

}  // namespace orvplayer::PlayerFactory
