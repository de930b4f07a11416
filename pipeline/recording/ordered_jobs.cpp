#include "pipeline/recording/ordered_jobs.h"

#include <utility>

#include <orvcore/realtime.h>

#include "pipeline/sync/scope_exit.h"

namespace orvplayer {

// Unlinks one node at a time, because a long backlog would overflow the stack.
OrderedJobs::~OrderedJobs() {
  while (mHead) mHead = std::move(mHead->mNext);
}

void OrderedJobs::Add(Job job) {
  auto node = std::make_unique<Node>();
  node->mJob = std::move(job);
  mTail->mNext = std::move(node);
  mTail = mTail->mNext.get();
  ++mLastTicket;
}

void OrderedJobs::RunThrough(Ticket ticket) {
  Ticket due = mLastDue;
  while (due < ticket && !mLastDue.compare_exchange_weak(due, ticket)) {
  }
  // Whoever holds the lock looks at mLastDue again after releasing it, so giving up loses nothing.
  while (mLastDone < mLastDue) {
    RunLock lock(mRunMutex, std::try_to_lock);
    if (!lock || mInsideJob) return;
    if (mLastDone < mLastDue) RunNext(std::move(lock));
  }
}

void OrderedJobs::FinishThrough(Ticket ticket) {
  while (mLastDone < ticket) {
    RunLock lock(mRunMutex);
    if (mInsideJob) break;
    if (mLastDone < ticket) RunNext(std::move(lock));
  }
  RunThrough(ticket);
}

// Only the adding thread makes jobs, so the jobs stay idle until it adds one.
bool OrderedJobs::TryTakeTurn() {
  if (!IsIdle() || !mRunMutex.try_lock()) return false;
  if (mInsideJob) {
    ReleaseRunMutex();
    return false;
  }
  mInsideJob = true;
  return true;
}

void OrderedJobs::GiveBackTurn() {
  mInsideJob = false;
  ReleaseRunMutex();
  RunThrough(mLastDue);
}

void OrderedJobs::ReleaseRunMutex() {
  // Releasing may wake a waiter, but never waits itself.
  const orvcore::threads::RealtimeExemption exemption;
  mRunMutex.unlock();
}

void OrderedJobs::RunNext(RunLock lock) {
  const FollowUp followUp = CallNext();
  lock.unlock();
  if (followUp) followUp();
}

OrderedJobs::FollowUp OrderedJobs::CallNext() {
  // A job that throws counts as done too.
  const ScopeExit markDone([this] {
    mInsideJob = false;
    ++mLastDone;
  });
  mInsideJob = true;
  mHead = std::move(mHead->mNext);
  return std::exchange(mHead->mJob, nullptr)();
}

}  // namespace orvplayer
