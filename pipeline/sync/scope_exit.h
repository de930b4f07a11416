#pragma once

#include <utility>

#include <boost/noncopyable.hpp>

namespace orvplayer {

// Runs a function when the scope ends, however it ends.
template <class Function>
class [[nodiscard]] ScopeExit : private boost::noncopyable {
 public:
  explicit ScopeExit(Function function) : mFunction(std::move(function)) {}
  ~ScopeExit() { mFunction(); }

 private:
  Function mFunction;
};

}  // namespace orvplayer
