// The REST layer under every client: request building (paths, query, credentials, user agent),
// JSON replies decoded straight from the response stream, API errors, the shared-transport
// cache. Internal to platform/kube and its tests; users go through client.h.
//
// Thread safety: RestClient is safe for concurrent use (its token file and rate limiter are
// guarded by mutexes; the transport is shared and thread-safe).
#ifndef PLATFORM_KUBE_REST_H_
#define PLATFORM_KUBE_REST_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "platform/base/mutex.h"
#include "platform/base/context.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/net/http_client.h"
#include "platform/net/url.h"

namespace kube {

struct RestRequest {
  std::string method = "GET";
  std::string path;  // escaped, starting with "/api" or "/apis" (the config's prefix is added)
  net::Values query;
  std::string body;
  std::string content_type;
  // For error texts: "get", "secrets", "name".
  std::string verb;
  std::string resource;
  std::string name;
};

class RestClient {
 public:
  // Use NewRestClient.
  RestClient(RestConfig config, std::shared_ptr<net::Transport> transport);

  // Sends the request and decodes a JSON reply (an empty body gives null). Replies that are not
  // 2xx become API errors.
  absl::StatusOr<Object> Do(const base::Context& ctx, const RestRequest& req) const;
  // Sends the request and returns the open response of a 2xx reply (for watches); other replies
  // become API errors. No request timeout applies: the context bounds it.
  absl::StatusOr<net::ResponsePtr> Stream(const base::Context& ctx, const RestRequest& req) const;

  // "/api/v1" or "/apis/group/version".
  static std::string GroupVersionPath(std::string_view group, std::string_view version);
  // The path of a resource, a namespace and an optional name and subresource. Names that could
  // change the path ("..", "a/b", "%2F") are refused.
  static absl::StatusOr<std::string> ResourcePath(const GroupVersionResource& gvr, std::string_view ns,
                                                  std::string_view name, std::string_view subresource);

  const RestConfig& config() const { return config_; }
  const std::shared_ptr<net::Transport>& transport() const { return transport_; }

 private:
  absl::StatusOr<net::Request> Build(const RestRequest& req) const;
  absl::Status WaitRateLimit(const base::Context& ctx) const;
  std::string BearerToken() const;

  // Constant after construction.
  const RestConfig config_;
  const std::shared_ptr<net::Transport> transport_;
  const net::Client http_;
  const std::string user_agent_;

  // A token file re-read whenever its modification time or size changes.
  mutable base::Mutex token_mu_;
  mutable std::string file_token_ ABSL_GUARDED_BY(token_mu_);
  mutable std::chrono::file_clock::time_point token_mtime_ ABSL_GUARDED_BY(token_mu_);
  mutable uintmax_t token_size_ ABSL_GUARDED_BY(token_mu_) = 0;

  // Token bucket, used only when config_.qps > 0.
  mutable base::Mutex rate_mu_;
  mutable double tokens_ ABSL_GUARDED_BY(rate_mu_) = 0;
  mutable std::chrono::steady_clock::time_point last_refill_ ABSL_GUARDED_BY(rate_mu_);
};

// Transports built so far (for tests and benchmarks).
size_t CachedTransportCount();

}  // namespace kube

#endif  // PLATFORM_KUBE_REST_H_
