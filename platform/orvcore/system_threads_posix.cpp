#include <pthread.h>

#include "platform/orvcore/system_threads.h"

namespace orvcore::threads {

ThreadID GetCurrentThreadID() { return pthread_self(); }

void ConfigureCurrentThread(const std::string& name, ThreadPriority /*priority*/) {
  constexpr std::size_t kMaxNameLength = 15;
  // Names share their namespace, so what follows it tells them apart.
  const std::size_t colon = name.rfind(':');
  const std::size_t start = colon == std::string::npos ? 0 : colon + 1;
  pthread_setname_np(pthread_self(), name.substr(start, kMaxNameLength).c_str());
}

std::unique_ptr<MessageLoopBell> MessageLoopBell::Create(void (* /*answer*/)()) { return nullptr; }

}  // namespace orvcore::threads
