/*
 * Talks to a Kubernetes API server over HTTP: builds resource paths, adds credentials, limits the
 * request rate and decodes replies. NewRestClient checks the configuration and takes a transport
 * from a process-wide cache, so clients with the same TLS and proxy settings share connections. A
 * request passes through Stream, which waits for the rate limiter, builds the request, sends it
 * and turns non-2xx replies into errors; Do adds the timeout and JSON decoding on top. The
 * transport cache, the bearer token read from a file and the rate limiter's tokens are shared
 * state, each under its own mutex.
 */
#include "platform/kube/rest.h"

#include <errno.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/kube/json_reader.h"
#include "platform/net/encoding.h"
#include "platform/net/proxy_connect.h"
#include "platform/net/tls.h"
#include "platform/base/mutex.h"

namespace kube {
namespace {

namespace fs = std::filesystem;

// Largest error reply we read (Status objects are small; anything bigger is cut).
constexpr size_t kMaxErrorBody = 1 << 20;

// Decodes the body while it arrives: a large list is never held as text and as objects at once.
absl::StatusOr<Object> DecodeBody(net::Response& resp) {
  // The two flags tell apart the reasons ParseJsonStream can fail: a broken connection, a body
  // without a single byte, and text that is not JSON.
  bool io_failed = false;
  bool empty = true;
  auto got = ParseJsonStream([&](char* buf, size_t n) -> absl::StatusOr<size_t> {
    auto r = resp.Read(buf, n);
    if (!r.ok()) {
      // The response reports its end as an EOF status, while the parser expects a count of 0.
      if (net::IsEof(r.status())) return size_t{0};
      io_failed = true;
      return r.status();
    }
    if (*r > 0) empty = false;
    return r;
  });
  if (got.ok()) return got;
  // Must come before the empty check: a connection that breaks before the first byte would
  // otherwise pass as a success without content.
  if (io_failed) return base::Wrap(got.status(), "read response body");
  if (empty) return Object(nullptr);  // a success without content
  return base::Wrap(got.status(), "unable to decode the server's reply as JSON");
}

// Opens a tunnel through an HTTP proxy (kubeconfig proxy-url) with CONNECT. Bytes the server
// sends right after the proxy's reply stay with the connection.
absl::StatusOr<net::ConnPtr> DialThroughProxy(const base::Context& ctx, const net::Url& proxy,
                                              std::string_view address) {
  // A proxy URL without a port gets 80, the HTTP default; TransportFor accepts no other scheme for
  // proxies.
  std::string proxy_addr = proxy.host;
  if (proxy.Port().empty()) proxy_addr = net::JoinHostPort(proxy.Hostname(), "80");
  ASSIGN_OR_RETURN(net::ConnPtr conn, net::DialTcp(ctx, proxy_addr));
  std::optional<net::ProxyCredentials> credentials;
  // A user without a password is sent with an empty one.
  if (proxy.user) credentials = net::ProxyCredentials{*proxy.user, proxy.password.value_or("")};
  RETURN_IF_ERROR(net::SendConnect(ctx, *conn, address, credentials, net::TransportOptions().user_agent));
  auto reply = net::ReadConnectReply(ctx, *conn, 16 * 1024);
  if (!reply.ok()) {
    conn->Close();
    return base::Wrapf(reply.status(), "proxy {} closed the connection during CONNECT", proxy.Redacted());
  }
  // Only 200 opens the tunnel. The error quotes at most 200 characters of the status line, since
  // the proxy controls its length.
  if (reply->head.status_code != 200) {
    conn->Close();
    std::string status_line = reply->head.proto + " " + reply->head.status;
    return base::Errorf("proxy {} refused CONNECT to {}: {}", proxy.Redacted(), address, status_line.substr(0, 200));
  }
  return net::WithPrefix(std::move(reply->rest), std::move(conn));
}

base::Mutex& CacheMutex() {
  static base::Mutex mu;
  return mu;
}

// Transports by a digest of their TLS material, least recently used last. Strong references:
// a workload-cluster client is built for every call and thrown away, and its connections must
// outlive it to be reused by the next call.
struct TransportCache {
  static constexpr size_t kMaxEntries = 256;
  // The front is the most recently used. The index stores list iterators, which stay valid because
  // std::list does not move its nodes on insertion or splice.
  std::list<std::pair<std::string, std::shared_ptr<net::Transport>>> lru;
  std::unordered_map<std::string, decltype(lru)::iterator> index;
};

TransportCache& Cache() {
  // Allocated once and never freed, so the cache stays usable while the process shuts down.
  static auto* c = new TransportCache();
  return *c;
}

// Looks the configuration up by digest, builds a transport outside the lock on a miss, then looks
// again before inserting. Building without the lock keeps certificate parsing from holding up
// other callers. Failures are not cached, so a corrected configuration works on the next call.
absl::StatusOr<std::shared_ptr<net::Transport>> TransportFor(const RestConfig& c) {
  std::string material;
  material.reserve(c.ca_data.size() + c.cert_data.size() + c.key_data.size() + 64);
  // Each part is preceded by its length so that different splits cannot give the same text: "ab"
  // and "c" become "2:ab1:c", while "a" and "bc" become "1:a2:bc". Any new setting that affects
  // the transport must be added here, or clients that differ in it would share connections.
  for (const std::string* s : {&c.ca_data, &c.cert_data, &c.key_data, &c.server_name}) {
    material += std::to_string(s->size());
    material += ':';
    material += *s;
  }
  material += c.insecure_skip_tls_verify ? "1" : "0";
  material += "|" + c.proxy_url;
  // A digest, so the cache's keys never hold a private key.
  std::string key = net::Sha256Hex(material);
  {
    base::MutexLock lock(&CacheMutex());
    auto& cache = Cache();
    if (auto it = cache.index.find(key); it != cache.index.end()) {
      // Moves the entry to the front without copying it; the iterator in the index stays valid.
      cache.lru.splice(cache.lru.begin(), cache.lru, it->second);
      return it->second->second;
    }
  }
  net::TransportOptions opts;
  opts.user_agent = "";  // set per request
  opts.max_idle_per_host = 128;
  // CA data in the configuration replaces the system roots rather than adding to them. The system
  // roots are used only when there is no CA data and verification is on.
  if (!c.ca_data.empty()) {
    auto pool = std::make_shared<net::CertPool>();
    if (pool->AppendCertsFromPem(c.ca_data) == 0)
      return base::Error("unable to load root certificates: no valid certificate found in the CA data");
    opts.tls.roots = pool;
  } else if (!c.insecure_skip_tls_verify) {
    opts.tls.use_system_roots = true;
  }
  opts.tls.server_name = c.server_name;
  opts.tls.insecure_skip_verify = c.insecure_skip_tls_verify;
  // A certificate and key come as a pair or not at all; one alone is an error here instead of a
  // failed handshake later. The certificate is parsed now so that bad PEM data is reported as a
  // configuration error.
  if (!c.cert_data.empty() || !c.key_data.empty()) {
    if (c.cert_data.empty() || c.key_data.empty())
      return base::Error("invalid client credentials: a client certificate needs its key and a key its certificate");
    auto certs = net::ParseCertificatesPem(c.cert_data);
    if (!certs.ok()) return base::Wrap(certs.status(), "invalid client certificate");
    if (certs->empty()) return base::Error("invalid client certificate: no certificate found in the PEM data");
    opts.tls.client_cert = net::KeyPair{c.cert_data, c.key_data};
  }
  if (!c.proxy_url.empty()) {
    auto proxy = net::ParseRequestUrl(c.proxy_url);
    if (!proxy.ok()) return base::Wrap(proxy.status(), "invalid proxy-url");
    if (proxy->scheme != "http")
      return base::Errorf("invalid proxy-url: scheme \"{}\" is not supported (only http)", proxy->scheme);
    // The proxy URL is captured by value because the transport keeps this function long after
    // TransportFor has returned.
    opts.dial = [p = *proxy](const base::Context& ctx, std::string_view address) {
      return DialThroughProxy(ctx, p, address);
    };
  }
  auto t = net::Transport::New(std::move(opts));
  if (!t.ok()) return base::Wrap(t.status(), "unable to build the TLS transport");
  base::MutexLock lock(&CacheMutex());
  auto& cache = Cache();
  // Another thread may have inserted the same key while this one was building. Its transport is
  // returned and ours dropped, so all callers share one set of connections.
  if (auto it = cache.index.find(key); it != cache.index.end()) return it->second->second;  // lost a race
  cache.lru.emplace_front(key, *t);
  cache.index[key] = cache.lru.begin();
  // The index entry goes first, because its key is read from the list node that pop_back destroys.
  // Clients still holding the evicted transport keep it alive through their shared_ptr.
  if (cache.lru.size() > TransportCache::kMaxEntries) {
    cache.index.erase(cache.lru.back().first);
    cache.lru.pop_back();
  }
  return *t;
}

// Keeps a name from changing which path is requested: "..", "a/b" and "a%2Fb" are all refused.
bool ValidPathSegment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/%") == std::string_view::npos;
}

}  // namespace

size_t CachedTransportCount() {
  base::MutexLock lock(&CacheMutex());
  return Cache().lru.size();
}

std::string DefaultUserAgent() {
  std::string prog = program_invocation_short_name ? program_invocation_short_name : "kube-client";
  return prog + "/v0.0.0 (linux/amd64) kubernetes/cpp";
}

absl::StatusOr<std::shared_ptr<RestClient>> NewRestClient(const RestConfig& config) {
  if (config.host.empty()) return base::Error("invalid configuration: no server address");
  auto url = net::ParseRequestUrl(config.host + config.api_path + "/");
  if (!url.ok()) return base::Wrap(url.status(), "invalid configuration: server address");
  if (url->scheme != "https" && url->scheme != "http")
    return base::Errorf("invalid configuration: server scheme must be https or http, not \"{}\"", url->scheme);
  ASSIGN_OR_RETURN(auto transport, TransportFor(config));
  return std::make_shared<RestClient>(config, std::move(transport));
}

// The user agent is taken from config_ because the parameter has already been moved from. The
// bucket starts full, so the first burst requests go out without waiting.
RestClient::RestClient(RestConfig config, std::shared_ptr<net::Transport> transport)
    : config_(std::move(config)),
      transport_(transport),
      http_(transport),
      user_agent_(config_.user_agent.empty() ? DefaultUserAgent() : config_.user_agent) {
  base::MutexLock l(&rate_mu_);
  tokens_ = config_.burst > 0 ? config_.burst : 1;
  last_refill_ = std::chrono::steady_clock::now();
}

// The core group has its own prefix: "" and "v1" give "/api/v1", while "apps" and "v1" give
// "/apis/apps/v1".
std::string RestClient::GroupVersionPath(std::string_view group, std::string_view version) {
  if (group.empty()) return "/api/" + std::string(version);
  return "/apis/" + std::string(group) + "/" + std::string(version);
}

// Deployment "web" in namespace "default" with subresource "scale" gives
// "/apis/apps/v1/namespaces/default/deployments/web/scale". An empty namespace leaves out the
// namespaces part, and an empty name addresses the collection.
absl::StatusOr<std::string> RestClient::ResourcePath(const GroupVersionResource& gvr, std::string_view ns,
                                                     std::string_view name, std::string_view subresource) {
  if (!ValidPathSegment(gvr.version) || !ValidPathSegment(gvr.resource) ||
      (!gvr.group.empty() && !ValidPathSegment(gvr.group)))
    return base::Errorf("invalid resource {}", gvr.String());
  std::string path = GroupVersionPath(gvr.group, gvr.version);
  if (!ns.empty()) {
    if (!ValidPathSegment(ns)) return base::Errorf("invalid namespace \"{}\": may not be '.' or '..' or contain '/' or '%'", ns);
    path += "/namespaces/" + net::PathEscape(ns);
  }
  path += "/" + gvr.resource;
  if (!name.empty()) {
    if (!ValidPathSegment(name))
      return base::Errorf("invalid resource name \"{}\": may not be '.' or '..' or contain '/' or '%'", name);
    path += "/" + net::PathEscape(name);
  }
  if (!subresource.empty()) {
    if (name.empty()) return base::Error("a subresource needs a resource name");
    if (!ValidPathSegment(subresource)) return base::Errorf("invalid subresource \"{}\"", subresource);
    path += "/" + std::string(subresource);
  }
  return path;
}

// A token in the configuration takes precedence over the file. The file is read again only when
// its time or size changes, or while no token has been read yet; if it cannot be examined, the
// last token read stays in use.
std::string RestClient::BearerToken() const {
  if (!config_.bearer_token.empty() || config_.bearer_token_file.empty()) return config_.bearer_token;
  std::error_code ec;
  // Time and size are taken before the content. If the file is replaced in between, the new token
  // is stored with the old time, and the next call sees the difference and reads again.
  auto mtime = fs::last_write_time(config_.bearer_token_file, ec);
  auto size = ec ? 0 : fs::file_size(config_.bearer_token_file, ec);
  base::MutexLock l(&token_mu_);
  if (!ec && (mtime != token_mtime_ || size != token_size_ || file_token_.empty())) {
    std::ifstream in(config_.bearer_token_file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string t = ss.str();
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    // Keep the last good token if the file is caught mid-rotation (empty).
    if (in && !t.empty()) {
      file_token_ = std::move(t);
      token_mtime_ = mtime;
      token_size_ = size;
    }
  }
  return file_token_;
}

// A token bucket: qps tokens flow in per second, up to burst, and each request takes one. With qps
// 5 and burst 10, ten requests pass at once and the next waits 200 ms. A qps of 0 or less turns
// the limit off.
absl::Status RestClient::WaitRateLimit(const base::Context& ctx) const {
  if (config_.qps <= 0) return absl::OkStatus();
  double burst = config_.burst > 0 ? config_.burst : 1;
  for (;;) {
    std::chrono::nanoseconds wait{0};
    {
      base::MutexLock l(&rate_mu_);
      auto now = std::chrono::steady_clock::now();
      tokens_ = std::min(burst, tokens_ + std::chrono::duration<double>(now - last_refill_).count() * config_.qps);
      last_refill_ = now;
      if (tokens_ >= 1) {
        tokens_ -= 1;
        return absl::OkStatus();
      }
      // The time until one whole token is there: with 0.25 tokens and qps 5 it is 0.75 / 5 = 150
      // ms.
      wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>((1 - tokens_) / config_.qps));
    }
    // Sleeps without the lock so that others can proceed. Nothing is reserved, so after waking the
    // loop checks again, as another thread may have taken the token.
    if (!ctx.Sleep(wait)) return ctx.Err();
  }
}

absl::StatusOr<net::Request> RestClient::Build(const RestRequest& req) const {
  std::string url = config_.host + config_.api_path + req.path;
  if (!req.query.empty()) url += "?" + req.query.Encode();
  ASSIGN_OR_RETURN(net::Request r, net::Request::New(req.method, url, req.body));
  r.header.Set("Accept", "application/json");
  r.header.Set("User-Agent", user_agent_);
  if (!req.content_type.empty()) r.header.Set("Content-Type", req.content_type);
  std::string token = BearerToken();
  // A bearer token wins over a user name and password; with neither, the request goes out without
  // an Authorization header.
  if (!token.empty()) {
    if (!net::ValidHeaderField("Authorization", token)) return base::Error("invalid bearer token: it holds line breaks");
    r.header.Set("Authorization", "Bearer " + token);
  } else if (!config_.username.empty() || !config_.password.empty()) {
    r.header.Set("Authorization", "Basic " + net::Base64Encode(config_.username + ":" + config_.password));
  }
  return r;
}

RequestObserver& RequestObserverSlot() {
  static auto* observer = new RequestObserver();
  return *observer;
}

void SetRequestObserver(RequestObserver observer) { RequestObserverSlot() = std::move(observer); }

absl::StatusOr<net::ResponsePtr> RestClient::Stream(const base::Context& ctx, const RestRequest& req) const {
  // Waiting comes before Build so that a token file renewed during the wait is picked up.
  RETURN_IF_ERROR(WaitRateLimit(ctx));
  ASSIGN_OR_RETURN(net::Request r, Build(req));
  // Copied now, because r is moved into the call below and the observer needs the host afterwards.
  std::string host = r.url.host;
  auto sent = http_.Do(ctx, std::move(r));
  // Runs before the error return below, so failed sends are reported too, with "<error>" in place
  // of a status code.
  if (const RequestObserver& observe = RequestObserverSlot(); observe) {
    observe(sent.ok() ? std::to_string((*sent)->status_code) : "<error>", req.method, host);
  }
  ASSIGN_OR_RETURN(net::ResponsePtr resp, std::move(sent));
  if (resp->status_code < 200 || resp->status_code > 299) {
    // If the error body cannot be read, the text stays empty and the status code alone describes
    // the failure.
    auto body = resp->ReadAll(kMaxErrorBody);
    std::string text = body.ok() ? *body : "";
    int code = resp->status_code;
    resp->Close();
    return ApiErrorFromResponse(code, text, req.verb, req.resource, req.name);
  }
  return resp;
}

// The timeout covers the whole call, including the wait for the rate limiter and reading the body.
// That is why cancel comes only after decoding on the success path.
absl::StatusOr<Object> RestClient::Do(const base::Context& ctx, const RestRequest& req) const {
  base::Context rctx = ctx;
  base::CancelFunc cancel;
  if (config_.timeout.count() > 0) std::tie(rctx, cancel) = base::Context::WithTimeout(ctx, config_.timeout);
  auto resp = Stream(rctx, req);
  if (!resp.ok()) {
    cancel();
    return resp.status();
  }
  auto out = DecodeBody(**resp);
  (*resp)->Close();
  cancel();
  return out;
}

}  // namespace kube
