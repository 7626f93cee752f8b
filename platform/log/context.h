// Carrying a logger in a Context, so that code deep in a reconcile logs with the pairs the
// framework attached for that request.
#ifndef PLATFORM_LOG_CONTEXT_H_
#define PLATFORM_LOG_CONTEXT_H_

#include "platform/base/context.h"
#include "platform/log/logger.h"

namespace logging {

base::Context IntoContext(const base::Context& ctx, Logger logger);
// The context's logger, or the process-wide one when it carries none.
Logger FromContext(const base::Context& ctx);

}  // namespace logging

#endif  // PLATFORM_LOG_CONTEXT_H_
