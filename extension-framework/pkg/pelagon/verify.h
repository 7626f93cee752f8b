// The service certificate check of one connection, kept apart from gRPC so that it can be
// exercised on its own.
#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_VERIFY_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_VERIFY_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "platform/log/logger.h"
#include "platform/net/tls.h"
#include "platform/base/mutex.h"

namespace pelagon {

struct tlsOptions {
  std::string caBundleFilePath;  // read anew on every handshake when set
  std::string caBundlePEM;
  std::string proxyBundlePEM;  // the proxy's root CA, trusted beside the service's
  logging::Logger log;

  void RecordFailure(const absl::Status& st);
  absl::Status LastFailure() const;

 private:
  mutable base::Mutex mu;
  absl::Status lastFailure ABSL_GUARDED_BY(mu);
};

// OK when the leaf of chain_pem (leaf first) chains to the proxy or service roots through the
// rest of the chain, is fit for server authentication and names target_name's host. A failure
// is logged with its context and returned as "<context>: <cause>".
absl::Status verifyPeerChain(const tlsOptions& opts, std::string_view chain_pem, std::string_view target_name);
absl::Status verifyPeerCerts(const tlsOptions& opts, const std::vector<net::Certificate>& chain,
                             std::string_view target_name);

}  // namespace pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_VERIFY_H_
