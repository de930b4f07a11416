// The value that a setter of the player asked for last, while it may still be on its way to the
// player's loop. A setter that is given that value again has nothing to do, even when the player
// still holds an older one; once nothing is on its way, the player's own value counts.
//
// Threads: the setters on the host's thread and the loop's handlers, at the same time.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace orvplayer {

template <class T>
class RequestedValue {
 public:
  // Kept by whatever carries the value on: a queued command, or a change that waits.
  using Token = std::shared_ptr<const void>;

  // The value is on its way until every token of it has gone.
  [[nodiscard]] Token Request(T value) {
    const std::lock_guard lock(mState->mMutex);
    mState->mValue = value;
    return Keep(lock);
  }
  // One more token for the value on its way.
  [[nodiscard]] Token Keep() {
    const std::lock_guard lock(mState->mMutex);
    return Keep(lock);
  }

  // Whether `value` is what the player will hold, which is `current` once nothing is on its way.
  bool IsUnchanged(T value, T current) const {
    const std::lock_guard lock(mState->mMutex);
    return value == (mState->mOnTheirWay > 0 ? mState->mValue : current);
  }

 private:
  // Shared with the tokens, which a command queue may outlive the player with.
  struct State {
    std::mutex mMutex;
    T mValue{};
    int mOnTheirWay = 0;  // Tokens not yet gone.
  };

  // Never null, since a holder tests it for whether anything waits.
  struct Ticket {
    explicit Ticket(std::shared_ptr<State> state) : mState(std::move(state)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      const std::lock_guard lock(mState->mMutex);
      --mState->mOnTheirWay;
    }
    const std::shared_ptr<State> mState;
  };

  Token Keep(const std::lock_guard<std::mutex>& /*lock*/) {
    ++mState->mOnTheirWay;
    return std::make_shared<const Ticket>(mState);
  }

  const std::shared_ptr<State> mState = std::make_shared<State>();
};

}  // namespace orvplayer
