// An idle wait that another thread can end early. One thread waits; any thread may signal, the
// device thread included, because signalling takes no lock and allocates nothing.
#pragma once

#include <chrono>
#include <memory>

#include <orvcore/export.h>

namespace orvcore::threads {

class ORVPLATFORM_API WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();

  // Ends the current wait, or the next one. Signals that no wait has taken yet count as one.
  void Signal();

  // Returns true when signalled, false when the time ran out.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  class Impl;
  std::unique_ptr<Impl> mImpl;
};

}  // namespace orvcore::threads
