// What the executors need from the operating system.
#pragma once

#include <memory>
#include <string>

#include <orvcore/executor.h>

namespace orvcore::threads {

// Applies as much of the name and the priority as the system allows.
void ConfigureCurrentThread(const std::string& name, ThreadPriority priority);

// Has the message loop of the thread that created it run a function. Any thread may ring it or
// destroy it. Rings that the loop has not answered yet count as one.
class MessageLoopBell {
 public:
  // Null on a system without message loops.
  static std::unique_ptr<MessageLoopBell> Create(void (*answer)());

  virtual ~MessageLoopBell() = default;
  virtual void Ring() = 0;
};

}  // namespace orvcore::threads
