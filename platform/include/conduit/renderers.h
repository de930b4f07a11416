// The renderers that a host implements. The library makes requests and cancels them from several
// threads. The host answers each request exactly once, on any thread, by calling its completion; a
// cancelled request may be answered inside the cancel call.
#pragma once

#include <boost/function.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include <ferry/binary_reference.h>
#include <orvcore/export.h>
#include <orvcore/guid.h>
#include <orvmediatypes/audio_format.h>
#include <orvmediatypes/frame_rate.h>
#include <orvmediatypes/render_quality.h>

namespace conduit {

// Any other status is a failure.
inline constexpr long kStatusSuccess = 0;
inline constexpr long kStatusCancelled = -6;

// Takes the request's id, the rendered buffer and a status.
using RenderCompletion = boost::function<void(const orvcore::utility::Guid&,
                                              boost::shared_ptr<ferry::BinaryReference>, long)>;

// A buffer holds 32768 sample frames of interleaved floats, in the channels of the render options.
class ORVPLATFORM_API AudioRenderer {
 public:
  virtual ~AudioRenderer();

  // Renders the buffer that follows the last one.
  virtual void RenderAudio(const RenderCompletion& completion,
                           const orvcore::utility::Guid& id) = 0;
  // Renders the buffer that starts at a time in seconds.
  virtual void RenderAudioAtTime(const RenderCompletion& completion,
                                 const orvcore::utility::Guid& id,
                                 const boost::rational<long long>& time) = 0;
  virtual void CancelAudioRender(const orvcore::utility::Guid& id) = 0;
};

// A buffer starts with a header of 128 bytes. The library writes the render time in milliseconds to
// the 32-bit word at byte 88, and finds the pixels at 128 plus the 32-bit word at byte 92. All else
// is the host's own.
class ORVPLATFORM_API VideoRenderer {
 public:
  virtual ~VideoRenderer();

  // Renders the frame at a time in seconds.
  virtual void RenderVideo(const RenderCompletion& completion, const orvcore::utility::Guid& id,
                           const boost::rational<long long>& time) = 0;
  virtual void CancelVideoRender(const orvcore::utility::Guid& id) = 0;
};

// What an audio renderer delivers, and how it wants to be asked.
class ORVPLATFORM_API AudioRenderOptions {
 public:
  AudioRenderOptions(orvmediatypes::RenderQuality quality, orvmediatypes::FrameRate sampleRate,
                     orvmediatypes::AudioChannelLayout layout);

  orvmediatypes::RenderQuality GetRenderQuality() const { return mQuality; }
  orvmediatypes::FrameRate GetSampleRate() const { return mSampleRate; }
  const orvmediatypes::AudioChannelLayout& GetChannelLayout() const { return mChannelLayout; }

 private:
  orvmediatypes::RenderQuality mQuality;
  orvmediatypes::FrameRate mSampleRate;
  orvmediatypes::AudioChannelLayout mChannelLayout;
};

}  // namespace conduit
