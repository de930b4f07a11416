/*
 * Counts posted work so that a caller can wait until none is left. Building a task raises the
 * count and destroying it lowers it, and the gate follows the count. Tasks share ownership of the
 * state, so they may outlive the group.
 */
#include <orvplayer/pipeline/sync/task_group.h>

#include <mutex>
#include <utility>

#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

#include <orvcore/gate.h>

namespace orvplayer {

struct TaskGroup::State {
  boost::mutex mMutex;
  int mCount = 0;                      // Under mMutex.
  orvcore::threads::Gate mIdle{true};  // Open while the count is 0.
};

// Counts for its group from construction to destruction.
class TaskGroup::Task : private boost::noncopyable {
 public:
  Task(std::shared_ptr<State> group, boost::function<void()> work)
      : mGroup(std::move(group)), mWork(std::move(work)) {
    const std::lock_guard lock(mGroup->mMutex);
    ++mGroup->mCount;
    mGroup->mIdle.Close();
  }

  ~Task() {
    // The work is cleared before the count falls, so what it holds is released by the time Wait
    // returns.
    mWork.clear();
    const std::lock_guard lock(mGroup->mMutex);
    if (--mGroup->mCount == 0) mGroup->mIdle.Open();
  }

  void Run() const { mWork(); }

 private:
  const std::shared_ptr<State> mGroup;
  boost::function<void()> mWork;
};

TaskGroup::TaskGroup() : mState(std::make_shared<State>()) {}

void TaskGroup::Post(orvcore::threads::AsyncExecutor& executor,
                     const boost::function<void()>& task) {
  // Copies of the call share one task and count once, and a call dropped without running still
  // counts down. The count rises before CallAsync, so a Wait after Post can't miss it.
  executor.CallAsync([counted = std::make_shared<Task>(mState, task)] { counted->Run(); }, 0);
}

void TaskGroup::Wait() const { mState->mIdle.Wait(orvcore::threads::Gate::kWaitForever); }

}  // namespace orvplayer
