// How a service connection retries a failed call. Kept apart from the interceptor module so
// that users of the connection context need not see gRPC's interceptor interfaces.
#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_RETRY_SETTINGS_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_RETRY_SETTINGS_H_

#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <vector>

namespace pelagon {

// The default makes one attempt and no further one.
struct RetrySettings {
  int maxRetries = 0;  // further attempts after the first; gRPC caps the total at 5
  std::chrono::milliseconds initialBackoff{100};
  std::chrono::milliseconds maxBackoff{1000};
  double backoffMultiplier = 2.0;
  // Codes that make a call worth another attempt.
  std::vector<grpc::StatusCode> retryableCodes = {grpc::StatusCode::UNAVAILABLE};
};

}  // namespace pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_RETRY_SETTINGS_H_
