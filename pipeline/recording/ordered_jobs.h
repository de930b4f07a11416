// Jobs that run one at a time and in the order they were added, on whichever threads ask for them.
// That order thus does not depend on how the host's queue is served, and a thread that cannot wait
// for the queue does the work itself.
//
// One thread at a time adds. Any thread may run, also from inside a job.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/core/noncopyable.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace orvplayer {

class OrderedJobs {
 public:
  // Jobs are numbered from 1.
  using Ticket = std::uint64_t;
  // What a job leaves to be done with no lock held, when other jobs may run again. May be empty.
  using FollowUp = std::function<void()>;
  using Job = std::function<FollowUp()>;

  // The place of the next job, for work that the adding thread does itself instead of adding it:
  // nothing is allocated for it. It is had only when every job has run and no thread is running
  // one, and never waits. The jobs added while it is held run as it is given back.
  class [[nodiscard]] Turn : private boost::noncopyable {
   public:
    explicit Turn(OrderedJobs& jobs) : mJobs(jobs.TryTakeTurn() ? &jobs : nullptr) {}
    ~Turn() {
      if (mJobs) mJobs->GiveBackTurn();
    }

    explicit operator bool() const { return mJobs != nullptr; }

   private:
    OrderedJobs* const mJobs;  // Null without the turn.
  };

  OrderedJobs() = default;
  ~OrderedJobs();

  // For the adding thread.
  void Add(Job job);
  Ticket GetLastTicket() const { return mLastTicket; }
  bool IsIdle() const { return mLastDone == mLastTicket; }

  // Runs the jobs up to `ticket`, or leaves them to a thread that is running jobs. Never waits.
  void RunThrough(Ticket ticket);
  // Returns when the jobs up to `ticket` have run. Called from inside a job it cannot wait, and
  // they run after that job instead.
  void FinishThrough(Ticket ticket);

 private:
  struct Node {
    Job mJob;
    std::unique_ptr<Node> mNext;
  };
  using RunLock = std::unique_lock<boost::recursive_mutex>;

  bool TryTakeTurn();
  void GiveBackTurn();
  void ReleaseRunMutex();
  void RunNext(RunLock lock);
  FollowUp CallNext();

  boost::recursive_mutex mRunMutex;

  // Under mRunMutex. The head is a spent node, so the two ends of the list need no common lock: a
  // link is followed only for a ticket, and a ticket exists only once its link is made.
  std::unique_ptr<Node> mHead = std::make_unique<Node>();
  bool mInsideJob = false;

  // The adding thread.
  Node* mTail = mHead.get();
  Ticket mLastTicket = 0;

  // Atomic.
  std::atomic<Ticket> mLastDue{0};
  std::atomic<Ticket> mLastDone{0};
};

}  // namespace orvplayer
