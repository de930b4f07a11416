// Builds players, on the main thread and after orvplayer::Initialize. A new player spans the whole
// media and is the one that the device follows; Activate makes it heard.
//
// Both forms return null when they refuse, and write the reason to the "Player" trace at level 5.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include <conduit/renderers.h>
#include <orvmediatypes/frame_rate.h>
#include <orvplayer/export.h>
#include <orvplayer/player/transport/player.h>

namespace orvplayer::PlayerFactory {

// A stereo sine tone at full scale, `duration` samples long. Refuses a frequency that is not
// positive, a negative duration, and a rate that the device cannot play.
ORVPLAYER_API boost::intrusive_ptr<Player> Create(float frequency, float sampleRate,
                                                  long long duration);

// Media that the host renders, `duration` seconds long. There is video when a display renderer is
// given: it renders single frames for a player that stands still, and the prefetch renderer those
// for play. They may be the same object. A scrub window lasts two frames of `frameRate`.
//
// Refuses a missing audio renderer, an empty layout, a negative duration, a rate that the device
// cannot play, and video without a prefetch renderer or a positive frame rate.
ORVPLAYER_API boost::intrusive_ptr<Player> Create(
    boost::shared_ptr<conduit::AudioRenderer> audioRenderer,
    const conduit::AudioRenderOptions& options,
    boost::shared_ptr<conduit::VideoRenderer> prefetchVideoRenderer,
    boost::shared_ptr<conduit::VideoRenderer> displayVideoRenderer,
    const orvmediatypes::FrameRate& frameRate, const boost::rational<long long>& duration);

}  // namespace orvplayer::PlayerFactory
