#pragma once

#include <stdexcept>

namespace orvplayer {

// Refuses to build a source that could not work.
inline void Require(bool condition, const char* complaint) {
  if (!condition) throw std::invalid_argument(complaint);
}

}  // namespace orvplayer
