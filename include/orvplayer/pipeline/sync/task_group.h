// Some of the tasks of a shared executor, which can be waited for without waiting for the others.
// Any thread may call it, but a task must not wait for its own group. The tasks may outlive it.
#pragma once

#include <memory>

#include <boost/function.hpp>

#include <orvcore/executor.h>
#include <orvplayer/export.h>

namespace orvplayer {

class ORVPLAYER_API TaskGroup {
 public:
  TaskGroup();

  void Post(orvcore::threads::AsyncExecutor& executor, const boost::function<void()>& task);

  // Returns when every task has run, or been dropped, and has let go of all that it held.
  void Wait() const;

 private:
  struct State;
  class Task;

  std::shared_ptr<State> mState;
};

}  // namespace orvplayer
