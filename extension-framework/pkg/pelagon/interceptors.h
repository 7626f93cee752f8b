// The interceptor chains of a service connection. gRPC C++ runs one flat list of client
// interceptor factories for every call; we register the unary chain's factories, then the stream
// chain's, each answering only for calls of its own kind, so that a unary call passes through
// the unary chain and a streaming call through the stream chain, outermost first:
//
//   logging  ->  payload logging  ->  retry
//
// Retry is not an interceptor here: a C++ interceptor cannot issue a call again, so the retry
// stage is gRPC's own retry machinery, configured on the channel. It runs beneath every
// interceptor (each interceptor sees one logical call however many attempts it took), which is
// the innermost place the chain asks for.
//
// Thread safety: factories are shared by all calls of a channel and hold only constant state;
// the interceptor of one call guards what it remembers between hook points.
#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_INTERCEPTORS_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_INTERCEPTORS_H_

#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "extension-framework/pkg/pelagon/retry_settings.h"
#include "platform/log/logger.h"

namespace grpc {
class ChannelArguments;
}  // namespace grpc

namespace pelagon {

// Levels the logging interceptor logs at. The numbers leave room between them, as a structured
// logging API would; a value that is none of the four names writes nothing.
enum class InterceptorLevel : int { kDebug = -4, kInfo = 0, kWarning = 4, kError = 8 };

// How the logging interceptor writes: a level, a message and a flat key, value, ... list.
using InterceptorLogFunc =
    std::function<void(InterceptorLevel level, std::string_view msg, const std::vector<std::string>& fields)>;

// Writes through log: the field list becomes a map (a repeated key keeps its last value), and
// debug, info, warning and error go to the logger's debug, info, warn and error.
InterceptorLogFunc interceptorLogger(logging::Logger log);

// The level a finished call is logged at, from its code: quiet for codes that are part of normal
// traffic (the caller's own mistake or a negative answer), loud for ones that say the service or
// the link is unwell.
InterceptorLevel DefaultCodeToLevel(grpc::StatusCode code);

// Configures the retry stage on a channel: with retries asked for, a retry policy for every
// method; with none, retries off entirely (also gRPC's transparent ones), so a call is one
// attempt. Refuses settings gRPC would reject rather than let it drop the whole service config.
absl::Status ApplyRetrySettings(const RetrySettings& settings, grpc::ChannelArguments* args);

// The service config document ApplyRetrySettings installs (empty when no retry is asked for).
std::string RetryServiceConfig(const RetrySettings& settings);

// What the chains need from their connection.
struct InterceptorOptions {
  logging::Logger log;                // the connection context's logger
  std::function<bool()> getLogPayload;  // asked per call (empty: never); payloads may hold secrets
};

using InterceptorFactories = std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>;

// Both chains, in the order gRPC must be given them (see the file comment).
InterceptorFactories NewInterceptorChains(const InterceptorOptions& options);

}  // namespace pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_INTERCEPTORS_H_
