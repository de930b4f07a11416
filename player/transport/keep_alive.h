#pragma once

#include <boost/intrusive_ptr.hpp>

#include <orvplayer/player/transport/player.h>

namespace orvplayer {

// Held by an operation that goes on after raising a signal, since a slot may release the player.
using KeepAlive = const boost::intrusive_ptr<Player>;

}  // namespace orvplayer
