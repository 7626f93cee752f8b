/*
 * Stores and finds the logger under the address of a file-local constant, so other files cannot
 * collide with the key.
 */
#include "platform/log/context.h"

namespace logging {
namespace {
// Only its address matters; the value is not read.
const int kLoggerKey = 0;
}  // namespace

base::Context IntoContext(const base::Context& ctx, Logger logger) {
  return base::Context::WithValue(ctx, &kLoggerKey, std::move(logger));
}

Logger FromContext(const base::Context& ctx) {
  if (const Logger* l = ctx.ValueAs<Logger>(&kLoggerKey)) return *l;
  return Global();
}

}  // namespace logging
