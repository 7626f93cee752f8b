#include "platform/runtime/metrics_server.h"

#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/net/certs.h"
#include "platform/net/encoding.h"
#include "platform/net/server.h"

namespace runtime {
namespace {

using Clock = std::chrono::steady_clock;

std::string VerbFor(const std::string& method) {
  if (method == "GET" || method == "HEAD") return "get";
  if (method == "POST") return "create";
  if (method == "PUT") return "update";
  if (method == "PATCH") return "patch";
  if (method == "DELETE") return "delete";
  return "get";
}

net::ServerResponse Text(int status, std::string body) {
  return net::ServerResponse{status, "text/plain; charset=utf-8", std::move(body), {}};
}

struct UserInfo {
  std::string username;
  std::string uid;
  nlohmann::json groups = nlohmann::json::array();
  nlohmann::json extra = nlohmann::json::object();
};

}  // namespace

struct MetricsServer::Impl {
  MetricsServerOptions options;
  std::string host;
  uint16_t port = 0;
  std::string cert_file, key_file;
  std::filesystem::file_time_type cert_mtime{}, key_mtime{};
  std::thread reloader;
  std::mutex reload_mu;
  std::condition_variable reload_cv;
  bool stopping = false;
  kube::Client client;
  metrics::Registry& registry;
  logging::Logger logger;
  std::unique_ptr<net::Server> server;

  std::mutex mu;
  // Keyed by a digest of the token: the token itself is never kept.
  std::map<std::string, std::pair<Clock::time_point, std::optional<UserInfo>>> authn_cache;
  std::map<std::string, std::pair<Clock::time_point, bool>> authz_cache;

  Impl(MetricsServerOptions o, kube::Client c, metrics::Registry& r, logging::Logger l)
      : options(std::move(o)), client(std::move(c)), registry(r), logger(std::move(l)) {}

  // nullopt: not authenticated; error: the review itself failed.
  absl::StatusOr<std::optional<UserInfo>> Authenticate(const std::string& token) {
    std::string key = net::Sha256Hex(token);
    auto now = Clock::now();
    {
      std::lock_guard lock(mu);
      auto it = authn_cache.find(key);
      if (it != authn_cache.end() && it->second.first > now) return it->second.second;
    }
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    kube::Object review = {{"apiVersion", "authentication.k8s.io/v1"},
                           {"kind", "TokenReview"},
                           {"spec", {{"token", token}}}};
    RETURN_IF_ERROR(client.Create(ctx, &review));
    std::optional<UserInfo> user;
    const auto& status = review.value("status", nlohmann::json::object());
    if (status.value("authenticated", false)) {
      const auto& u = status.value("user", nlohmann::json::object());
      user = UserInfo{u.value("username", ""), u.value("uid", ""), u.value("groups", nlohmann::json::array()),
                      u.value("extra", nlohmann::json::object())};
    }
    std::lock_guard lock(mu);
    if (authn_cache.size() > 10000) authn_cache.clear();  // bounded: tokens are outside input
    authn_cache[key] = {now + options.auth_cache_ttl, user};
    return user;
  }

  absl::StatusOr<bool> Authorize(const UserInfo& user, const std::string& path, const std::string& verb) {
    std::string key = user.username + "\n" + user.uid + "\n" + user.groups.dump() + "\n" + path + "\n" + verb;
    auto now = Clock::now();
    {
      std::lock_guard lock(mu);
      auto it = authz_cache.find(key);
      if (it != authz_cache.end() && it->second.first > now) return it->second.second;
    }
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    kube::Object review = {{"apiVersion", "authorization.k8s.io/v1"},
                           {"kind", "SubjectAccessReview"},
                           {"spec",
                            {{"user", user.username},
                             {"uid", user.uid},
                             {"groups", user.groups},
                             {"extra", user.extra},
                             {"nonResourceAttributes", {{"path", path}, {"verb", verb}}}}}};
    RETURN_IF_ERROR(client.Create(ctx, &review));
    bool allowed = review.value("status", nlohmann::json::object()).value("allowed", false);
    std::lock_guard lock(mu);
    if (authz_cache.size() > 10000) authz_cache.clear();
    authz_cache[key] = {now + options.auth_cache_ttl, allowed};
    return allowed;
  }

  bool HaveFiles() {
    std::error_code ec;
    return !options.cert_dir.empty() && std::filesystem::exists(cert_file, ec) && std::filesystem::exists(key_file, ec);
  }

  // Builds and starts a server on the bind address with the current certificate.
  absl::Status StartServer() {
    net::ServerTls tls;
    if (HaveFiles()) {
      std::error_code ec;
      cert_mtime = std::filesystem::last_write_time(cert_file, ec);
      key_mtime = std::filesystem::last_write_time(key_file, ec);
      auto loaded = net::ReadTlsFiles(cert_file, key_file);
      if (!loaded.ok()) return base::Wrap(loaded.status(), "failed to load metrics server certificate");
      tls = std::move(*loaded);
    } else {
      logger.Info("Using a self-signed certificate for the metrics server: no certificate found", "certDir",
                  options.cert_dir);
      net::CertRequest req;
      req.common_name = "auto-attach-metrics";
      req.dns_names = {"localhost"};
      req.ip_addresses = {"127.0.0.1"};
      req.server_auth = true;
      auto self_signed = net::GenerateSelfSigned(req);
      if (!self_signed.ok()) return base::Wrap(self_signed.status(), "failed to generate metrics server certificate");
      tls.cert_chain_pem = self_signed->cert_pem;
      tls.key_pem = self_signed->key_pem;
    }
    net::ServerOptions so;
    so.host = host;
    so.port = port;
    so.tls = tls;
    so.max_header_bytes = 16 * 1024;
    so.max_body_bytes = 64 * 1024;
    so.worker_threads = 2;
    auto fresh = std::make_unique<net::Server>(so);
    fresh->Handle("", "/metrics", [this](const net::ServerRequest& r, net::Responder w) { Serve(r, w); });
    if (server) server->Stop();  // a reload hands the port over
    RETURN_IF_ERROR(base::Wrap(fresh->Start(), "failed to start metrics server"));
    if (port == 0) port = fresh->Port();
    server = std::move(fresh);
    return absl::OkStatus();
  }

  // Restarts the server with the new certificate when either file changes.
  void WatchCertificates() {
    std::unique_lock lock(reload_mu);
    while (!reload_cv.wait_for(lock, options.reload_check, [this] { return stopping; })) {
      if (!HaveFiles()) continue;
      std::error_code ec;
      auto c = std::filesystem::last_write_time(cert_file, ec);
      auto k = std::filesystem::last_write_time(key_file, ec);
      if (c == cert_mtime && k == key_mtime) continue;
      absl::Status s = StartServer();
      if (!s.ok()) {
        logger.Error(s, "failed to reload metrics server certificate");
        cert_mtime = c;  // try again only after the next change
        key_mtime = k;
      } else {
        logger.Info("Reloaded metrics server certificate");
      }
    }
  }

  void Serve(const net::ServerRequest& r, const net::Responder& w) {
    std::string auth = r.Header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() <= kBearer.size() || auth.compare(0, kBearer.size(), kBearer) != 0) {
      w.Send(Text(401, "Unauthorized\n"));
      return;
    }
    auto user = Authenticate(auth.substr(kBearer.size()));
    if (!user.ok()) {
      logger.Error(user.status(), "Unable to authenticate the request");
      w.Send(Text(401, "Unauthorized\n"));
      return;
    }
    if (!user->has_value()) {
      w.Send(Text(401, "Unauthorized\n"));
      return;
    }
    auto allowed = Authorize(**user, r.path, VerbFor(r.method));
    if (!allowed.ok()) {
      logger.Error(allowed.status(), "Unable to authorize the request");
      w.Send(Text(403, "Forbidden\n"));
      return;
    }
    if (!*allowed) {
      w.Send(Text(403, "Forbidden\n"));
      return;
    }
    w.Send(net::ServerResponse{200, "text/plain; version=0.0.4; charset=utf-8", registry.Expose(), {}});
  }
};

MetricsServer::MetricsServer(MetricsServerOptions options, kube::Client client, metrics::Registry& registry,
                             logging::Logger logger)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(client), registry, std::move(logger))) {}

MetricsServer::~MetricsServer() { Stop(); }

absl::Status MetricsServer::Start() {
  const auto& o = impl_->options;
  size_t colon = o.bind_address.rfind(':');
  if (colon == std::string::npos) return base::Errorf("invalid metrics bind address {:?}", o.bind_address);
  impl_->host = o.bind_address.substr(0, colon);
  if (impl_->host.empty()) impl_->host = "0.0.0.0";
  try {
    impl_->port = static_cast<uint16_t>(std::stoi(o.bind_address.substr(colon + 1)));
  } catch (...) {
    return base::Errorf("invalid metrics bind address {:?}", o.bind_address);
  }
  impl_->cert_file = (std::filesystem::path(o.cert_dir) / o.cert_name).string();
  impl_->key_file = (std::filesystem::path(o.cert_dir) / o.key_name).string();
  RETURN_IF_ERROR(impl_->StartServer());
  impl_->logger.Info("Serving metrics server", "bindAddress", o.bind_address, "secure", true);
  Impl* impl = impl_.get();
  impl_->reloader = std::thread([impl] { impl->WatchCertificates(); });
  return absl::OkStatus();
}

void MetricsServer::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->reload_mu);
    impl_->stopping = true;
  }
  impl_->reload_cv.notify_all();
  if (impl_->reloader.joinable()) impl_->reloader.join();
  std::lock_guard lock(impl_->reload_mu);
  if (impl_->server) impl_->server->Stop();
}

uint16_t MetricsServer::Port() const {
  std::lock_guard lock(impl_->reload_mu);
  return impl_->server ? impl_->server->Port() : 0;
}

}  // namespace runtime
