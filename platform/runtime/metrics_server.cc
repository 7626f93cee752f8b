/*
 * Serves /metrics over TLS to callers that the Kubernetes API server authenticates and authorizes.
 * Serve takes the bearer token and asks Decide for its user, Authenticated then asks Decide
 * whether that user may reach the path, and only a yes to both renders the registry. Decisions are
 * looked up by key, and new reviews run on a separate thread pool, so request handlers do not wait
 * on the API server. A reloader thread swaps in a new server when the certificate files change.
 * Start creates the pool before the server and the reloader last; Stop ends the reloader first,
 * then the reviews, then the server.
 */
#include "platform/runtime/metrics_server.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/kube/object.h"
#include "platform/net/certs.h"
#include "platform/net/encoding.h"
#include "platform/net/server.h"
#include "platform/runtime/bind_address.h"
#include "platform/runtime/review_decisions.h"

namespace runtime {
namespace {

using json = nlohmann::json;

// Maps the HTTP method to the verb named in the access review. HEAD needs the same permission as
// GET, and a method not listed, such as OPTIONS, is also treated as get.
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

// 429 with the whole seconds until the budget could pay again (at least one).
net::ServerResponse TooManyRequests(std::chrono::nanoseconds retry_after) {
  // Rounds up so that a client does not come back too early: 1.2 s becomes 2, 0 becomes 1, and
  // three hours are capped at 3600.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(std::min<std::chrono::nanoseconds>(retry_after, std::chrono::hours(1)));
  net::ServerResponse r = Text(429, "Too Many Requests\n");
  r.headers.emplace_back("Retry-After", std::to_string(std::max<int64_t>(1, seconds.count())));
  return r;
}

// Token and access decisions are built from the same limits, but each is a Decisions object of its
// own.
ReviewLimits LimitsOf(const MetricsServerOptions& o) {
  return ReviewLimits{.ttl = o.auth_cache_ttl,
                      .error_ttl = o.auth_error_ttl,
                      .rate = o.review_rate,
                      .burst = o.review_burst,
                      .reserve_rate = o.reserve_rate,
                      .reserve_burst = o.reserve_burst,
                      .reserve_window = o.reserve_window,
                      .max_entries = o.max_cached_denials,
                      .max_trusted = o.max_trusted_keys};
}

absl::Status CheckBudget(const MetricsServerOptions& o) {
  // Written as a negated comparison so that a NaN rate is rejected too, which review_rate <= 0
  // would let through.
  if (!(o.review_rate > 0) || o.review_burst < 1) {
    return base::Errorf("metrics server: the review budget needs a positive rate and burst (rate {}, burst {})",
                        o.review_rate, o.review_burst);
  }
  // Zero is accepted for the reserve, unlike for the main budget.
  if (o.reserve_rate < 0 || o.reserve_burst < 0) {
    return base::Errorf("metrics server: negative review reserve (rate {}, burst {})", o.reserve_rate,
                        o.reserve_burst);
  }
  return absl::OkStatus();
}

// The identity handed from the token review to the access review. Groups and extra start as an
// empty array and object, so a user without them is sent as [] and {} rather than null.
struct UserInfo {
  std::string username;
  std::string uid;
  json groups = json::array();
  json extra = json::object();
};

// The user a TokenReview reply names, read leniently: a malformed reply is not authenticated.
std::optional<UserInfo> ReviewedUser(const kube::Object& review) {
  // A missing or non-boolean authenticated field counts as false.
  if (!kube::NestedBool(review, {"status", "authenticated"}).value_or(false)) return std::nullopt;
  UserInfo user{kube::NestedString(review, {"status", "user", "username"}).value_or(""),
                kube::NestedString(review, {"status", "user", "uid"}).value_or("")};
  if (const auto* groups = kube::NestedField(review, {"status", "user", "groups"}); groups && groups->is_array()) {
    for (const auto& g : *groups) {
      // Entries that are not strings are dropped one by one, and the rest of the list is kept.
      if (g.is_string()) user.groups.push_back(g);
    }
  }
  if (const auto* extra = kube::NestedField(review, {"status", "user", "extra"}); extra && extra->is_object()) {
    user.extra = *extra;
  }
  return user;
}

}  // namespace

// All state shared by the request handlers, the reviewer threads and the reloader. Callbacks hold
// a plain pointer to it, so Stop must have joined both kinds of thread before it is destroyed.
struct MetricsServer::Impl {
  // One request on its way through the reviews. Holds its server so that a reply given after a
  // certificate reload still has the server that took the request; the responder goes first.
  struct Request {
    std::shared_ptr<net::Server> server;
    net::Responder responder;
    std::string token;
    std::string path;
    std::string verb;
  };
  using RequestPtr = std::shared_ptr<Request>;

  // Initialization follows declaration order: options and logger are declared ahead of the members
  // built from them, so LimitsOf reads the stored options and not the moved-from argument. The two
  // lambdas tell a positive decision from a negative one.
  Impl(MetricsServerOptions o, kube::Client c, metrics::Registry& r, logging::Logger l)
      : options(std::move(o)),
        client(std::move(c)),
        registry(r),
        logger(std::move(l)),
        authn(LimitsOf(options), [](const std::optional<UserInfo>& user) { return user.has_value(); }, options.clock),
        authz(LimitsOf(options), [](bool allowed) { return allowed; }, options.clock),
        authn_refusals(logger, "TokenReview", options.refusal_log_interval, options.clock),
        authz_refusals(logger, "SubjectAccessReview", options.refusal_log_interval, options.clock),
        reviews(base::Context::WithCancel(base::Context::Background())) {}

  // ---- constant after Start ----
  MetricsServerOptions options;
  std::string host;
  // A bind port of 0 is replaced by the port the first server was given, so later reloads keep the
  // same one.
  uint16_t port = 0;
  std::string cert_file, key_file;
  kube::Client client;
  metrics::Registry& registry;
  logging::Logger logger;

  // ---- certificates and the server; the reloader thread and Start/Stop ----
  std::filesystem::file_time_type cert_mtime{}, key_mtime{};
  // Calls StartServer with reload_mu held, so Stop and Port wait out a reload in progress.
  std::thread reloader;
  base::Mutex reload_mu;
  base::CondVar reload_cv;
  bool stopping ABSL_GUARDED_BY(reload_mu) = false;
  std::shared_ptr<net::Server> server;

  // ---- reviews ----
  Decisions<std::optional<UserInfo>> authn;  // by token digest; nullopt: not authenticated
  Decisions<bool> authz;                     // by user and access question
  RefusalLog authn_refusals;
  RefusalLog authz_refusals;
  // Every review's parent: cancelled by Stop.
  std::pair<base::Context, base::CancelFunc> reviews;
  // Separate from reload_mu, so that queueing a review does not wait for a certificate reload.
  base::Mutex review_mu;
  std::unique_ptr<boost::asio::thread_pool> reviewers ABSL_GUARDED_BY(review_mu);
  bool reviews_stopped ABSL_GUARDED_BY(review_mu) = false;

  // Runs fn on a reviewer thread; false once the server is stopping.
  bool StartReview(std::function<void()> fn) {
    // The check and the post share the lock, so Stop cannot take the pool away between them.
    base::MutexLock lock(&review_mu);
    if (reviews_stopped || !reviewers) return false;
    boost::asio::post(*reviewers, std::move(fn));
    return true;
  }

  // Calls done with the decision for key: cached, awaited from a review in progress, or from a
  // new review run by the reviewers when the budget pays for it; else answers req 429 at once.
  template <typename T>
  void Decide(Decisions<T>& decisions, RefusalLog& refusals, const RequestPtr& req, const std::string& key,
              std::function<absl::StatusOr<T>()> review, typename Decisions<T>::Done done) {
    // done is moved into the decision store, which is why a refusal has to be answered through req
    // here.
    auto admission = decisions.Ask(key, std::move(done));
    if (admission.outcome == Decisions<T>::Outcome::kRefused) {
      refusals.Refused();
      Answer(req, TooManyRequests(admission.retry_after));
      return;
    }
    // Only the caller told kReview runs the review; for the remaining outcome, done is left to the
    // decision store.
    if (admission.outcome != Decisions<T>::Outcome::kReview) return;
    // Whoever gets kReview must finish the key, either on a reviewer thread with the result or
    // just below with an error when the pool is gone. Otherwise requests waiting on that key would
    // get no reply.
    bool started = StartReview([&decisions, key, review] { decisions.Finish(key, review()); });
    if (!started) decisions.Finish(key, base::Error("the metrics server is stopping"));
  }

  // An error means no decision could be reached, while nullopt means the token was rejected.
  // Keeping them apart lets Decisions tell a failure from a denial, although the client sees 401
  // for both.
  absl::StatusOr<std::optional<UserInfo>> ReviewToken(const std::string& token) {
    // Derived from the shared parent, so the review ends after ten seconds or as soon as Stop
    // cancels, whichever comes first.
    auto [ctx, cancel] = base::Context::WithTimeout(reviews.first, std::chrono::seconds(10));
    kube::Object review = {{"apiVersion", "authentication.k8s.io/v1"},
                           {"kind", "TokenReview"},
                           {"spec", {{"token", token}}}};
    // Create writes the server's reply back into review, and the status is read from there.
    absl::Status s = client.Create(ctx, &review);
    if (!s.ok()) {
      if (!reviews.first.Done()) logger.Error(s, "Unable to authenticate the request");  // not when stopping
      return s;
    }
    return ReviewedUser(review);
  }

  // Asks about a URL path rather than a Kubernetes object, hence nonResourceAttributes. A reply
  // without an allowed field is a denial.
  absl::StatusOr<bool> ReviewAccess(const UserInfo& user, const std::string& path, const std::string& verb) {
    auto [ctx, cancel] = base::Context::WithTimeout(reviews.first, std::chrono::seconds(10));
    kube::Object review = {{"apiVersion", "authorization.k8s.io/v1"},
                           {"kind", "SubjectAccessReview"},
                           {"spec",
                            {{"user", user.username},
                             {"uid", user.uid},
                             {"groups", user.groups},
                             {"extra", user.extra},
                             {"nonResourceAttributes", {{"path", path}, {"verb", verb}}}}}};
    absl::Status s = client.Create(ctx, &review);
    if (!s.ok()) {
      if (!reviews.first.Done()) logger.Error(s, "Unable to authorize the request");  // not when stopping
      return s;
    }
    return kube::NestedBool(review, {"status", "allowed"}).value_or(false);
  }

  // First stage of a request. srv is null if the server has already been released, and that is
  // answered 401 like a missing token.
  void Serve(std::shared_ptr<net::Server> srv, const net::ServerRequest& r, const net::Responder& w) {
    std::string auth = r.Header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // The scheme must match exactly, including case and the single space. The prefix is 7
    // characters, so "Bearer abc" yields abc, and a header of 7 characters or fewer carries no
    // token.
    if (!srv || auth.size() <= kBearer.size() || auth.compare(0, kBearer.size(), kBearer) != 0) {
      w.Send(Text(401, "Unauthorized\n"));
      return;
    }
    auto req = std::make_shared<Request>(
        Request{std::move(srv), w, auth.substr(kBearer.size()), r.path, VerbFor(r.method)});
    // The decision is stored under the token's SHA-256 digest, so the raw token does not serve as
    // a cache key. The review lambda takes its own copy of the token because it runs later on
    // another thread.
    Decide<std::optional<UserInfo>>(
        authn, authn_refusals, req, net::Sha256Hex(req->token), [this, token = req->token] { return ReviewToken(token); },
        [this, req](const absl::StatusOr<std::optional<UserInfo>>& user) { Authenticated(req, user); });
  }

  // Second stage, reached once the token has a decision. A failed review and a rejected token both
  // end in 401; a known user goes on to the access decision, which can again be cached, awaited,
  // reviewed or refused.
  void Authenticated(const RequestPtr& req, const absl::StatusOr<std::optional<UserInfo>>& user) {
    if (!user.ok() || !user->has_value()) {
      Answer(req, Text(401, "Unauthorized\n"));
      return;
    }
    const UserInfo& u = **user;
    std::string key = u.username + "\n" + u.uid + "\n" + u.groups.dump() + "\n" + req->path + "\n" + req->verb;
    Decide<bool>(
        authz, authz_refusals, req, key, [this, u, path = req->path, verb = req->verb] { return ReviewAccess(u, path, verb); },
        [this, req](const absl::StatusOr<bool>& allowed) {
          // A review that failed is treated as a denial, so an unreachable API server does not
          // open the endpoint.
          if (!allowed.ok() || !*allowed) {
            Answer(req, Text(403, "Forbidden\n"));
            return;
          }
          // Collectors and rendering run only here, so a request turned away earlier does not cost
          // an exposition.
          Answer(req, net::ServerResponse{200, "text/plain; version=0.0.4; charset=utf-8", registry.Expose(), {}});
        });
  }

  static void Answer(const RequestPtr& req, net::ServerResponse response) { req->responder.Send(std::move(response)); }

  // Both files must exist. The error_code overloads make a file system error count as absent
  // instead of throwing.
  bool HaveFiles() {
    std::error_code ec;
    return !options.cert_dir.empty() && std::filesystem::exists(cert_file, ec) && std::filesystem::exists(key_file, ec);
  }

  // Builds and starts a server on the bind address with the current certificate.
  absl::Status StartServer() {
    net::ServerTls tls;
    if (HaveFiles()) {
      std::error_code ec;
      // The times are taken before the contents are read, so a file replaced in between shows a
      // newer time at the next check and is loaded again.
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
    so.handshake_timeout = options.handshake_timeout;
    so.request_timeout = options.request_timeout;
    so.idle_timeout = options.idle_timeout;
    so.max_connections = options.max_connections;
    // Captures a copy of the logger and not this, so the callback does not depend on Impl.
    so.on_accept_error = [log = logger](const absl::Status& error, int failures, std::chrono::milliseconds retry_in) {
      log.Error(error, "Accept error; retrying", "retryIn", retry_in, "failures", failures);
    };
    auto fresh = std::make_shared<net::Server>(so);
    // The handler is stored in the server it refers to. A shared pointer there would form a cycle
    // and the server would never be freed, so Serve locks a weak one for each request.
    std::weak_ptr<net::Server> weak = fresh;
    fresh->Handle("", "/metrics", [this, weak](const net::ServerRequest& r, net::Responder w) { Serve(weak.lock(), r, w); });
    // Reached only after the certificate has loaded, so an unreadable one returns above and leaves
    // the running server untouched. The old server must stop before fresh starts, since both use
    // the same port.
    if (server) server->Stop();  // a reload hands the port over
    RETURN_IF_ERROR(base::Wrap(fresh->Start(), "failed to start metrics server"));
    if (port == 0) port = fresh->Port();
    server = std::move(fresh);
    return absl::OkStatus();
  }

  // Restarts the server with the new certificate when either file changes.
  void WatchCertificates() {
    // Held throughout except while waiting, which means a reload and a change of stopping cannot
    // overlap.
    base::MutexLock lock(&reload_mu);
    while (!reload_cv.WaitFor(&reload_mu, options.reload_check,
                              [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(reload_mu) { return stopping; })) {
      // Files that vanish leave the current server and its certificate in place.
      if (!HaveFiles()) continue;
      std::error_code ec;
      auto c = std::filesystem::last_write_time(cert_file, ec);
      auto k = std::filesystem::last_write_time(key_file, ec);
      // Compares for any difference, so a file restored with an older time also triggers a reload.
      // After a self-signed start the stored times are still defaults, so files that appear later
      // count as a change.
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
};

MetricsServer::MetricsServer(MetricsServerOptions options, kube::Client client, metrics::Registry& registry,
                             logging::Logger logger)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(client), registry, std::move(logger))) {}

MetricsServer::~MetricsServer() { Stop(); }

absl::Status MetricsServer::Start() {
  const auto& o = impl_->options;
  // The budget and the address are checked before any thread or socket exists, so a bad
  // configuration leaves nothing to undo.
  RETURN_IF_ERROR(CheckBudget(o));
  RETURN_IF_ERROR(ParseBindAddress("metrics", o.bind_address, &impl_->host, &impl_->port));
  impl_->cert_file = (std::filesystem::path(o.cert_dir) / o.cert_name).string();
  impl_->key_file = (std::filesystem::path(o.cert_dir) / o.key_name).string();
  {
    base::MutexLock lock(&impl_->review_mu);
    // Must exist before StartServer, because a request may arrive at once and StartReview fails
    // without a pool. A setting of zero or less gives one thread.
    impl_->reviewers = std::make_unique<boost::asio::thread_pool>(static_cast<size_t>(std::max(1, o.max_concurrent_reviews)));
  }
  RETURN_IF_ERROR(impl_->StartServer());
  impl_->logger.Info("Serving metrics server", "bindAddress", o.bind_address, "secure", true);
  Impl* impl = impl_.get();
  // Started last, so the first StartServer call has no reloader competing with it.
  impl_->reloader = std::thread([impl] { impl->WatchCertificates(); });
  return absl::OkStatus();
}

// Can be called again, as the destructor does after an explicit Stop: by then the thread is joined
// and the pool pointer is null.
void MetricsServer::Stop() {
  if (!impl_) return;
  {
    base::MutexLock lock(&impl_->reload_mu);
    impl_->stopping = true;
  }
  impl_->reload_cv.SignalAll();
  // With the reloader gone, no new server can appear during the remaining steps.
  if (impl_->reloader.joinable()) impl_->reloader.join();
  // Reviews in progress end at once; waiting requests are answered before the server stops.
  impl_->reviews.second();
  // The pool is moved out under the lock but joined outside it. A token review that finishes
  // during the join goes on to Decide and StartReview, which take review_mu; joining with it held
  // would deadlock. StartReview then returns false, and that request is answered 403.
  std::unique_ptr<boost::asio::thread_pool> reviewers;
  {
    base::MutexLock lock(&impl_->review_mu);
    impl_->reviews_stopped = true;
    reviewers = std::move(impl_->reviewers);
  }
  if (reviewers) reviewers->join();
  base::MutexLock lock(&impl_->reload_mu);
  if (impl_->server) impl_->server->Stop();
}

// Returns 0 until the first server has started, and may block while a reload is in progress.
uint16_t MetricsServer::Port() const {
  base::MutexLock lock(&impl_->reload_mu);
  return impl_->server ? impl_->server->Port() : 0;
}

}  // namespace runtime
