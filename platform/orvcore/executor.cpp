/*
 * Defines the destructors of the three executor classes, each with default behaviour.
 */
#include <orvcore/executor.h>

namespace orvcore::threads {

AsyncExecutor::~AsyncExecutor() = default;

AsyncThreadedExecutor::~AsyncThreadedExecutor() = default;

AsyncEventLoopAdaptor::~AsyncEventLoopAdaptor() = default;

}  // namespace orvcore::threads
