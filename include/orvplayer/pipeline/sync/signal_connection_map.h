// Connects one handler to the same signal of many senders, once for each sender. The signal passes
// its sender first and then `Args`. The map belongs to the thread that builds its owner.
#pragma once

#include <map>
#include <utility>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/signals2/signal.hpp>

namespace orvplayer {

template <class Key, class... Args>
class SignalConnectionMap : private boost::noncopyable {
 public:
  using Handler = boost::function<void(Key, Args...)>;
  using Signal = boost::signals2::signal<void(Key, Args...)>;

  explicit SignalConnectionMap(Handler handler) : mHandler(std::move(handler)) {}

  void Connect(const Key& key, Signal& signal) {
    if (!mConnections.contains(key)) mConnections[key] = signal.connect(mHandler);
  }
  void Disconnect(const Key& key) { mConnections.erase(key); }
  void DisconnectAll() { mConnections.clear(); }

 private:
  Handler mHandler;
  std::map<Key, boost::signals2::scoped_connection> mConnections;
};

}  // namespace orvplayer
