/*
 * Runs the emulated clusters behind one TLS server: a catch-all handler picks a cluster by URL
 * path and lets it answer, while a timer that re-arms itself ticks them. Start depends on its
 * order: keys, CA and port first, then the listener, whose real port goes into the addresses the
 * clusters are given, then clusters, timer and files. Impl holds the shared state, with mu over
 * the workload clusters and their tokens. With a directory, keys, CA and port outlast the process,
 * so a restart serves the same URL and accepts earlier credentials.
 */
#include "sim/world.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/net/encoding.h"
#include "sim/scheduler.h"
#include "sim/util.h"

namespace sim {
namespace {

// Counted from the end of one tick to the start of the next, since Tick re-arms itself as its last
// step.
constexpr std::chrono::milliseconds kTick{100};

// Writes a file readable by its owner only (kubeconfigs carry credentials), atomically.
absl::Status WritePrivateFile(const std::string& path, const std::string& text) {
  // The temporary file sits beside its target, so the rename stays within one file system and a
  // reader finds either the old text or the whole new one.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return base::Errorf("write {}: cannot create file", path);
  size_t off = 0;
  // write may take fewer bytes than offered, so the loop continues from off until the text is out.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      ::close(fd);
      return base::Errorf("write {}: short write", path);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return base::Errorf("write {}: cannot rename", path);
  return absl::OkStatus();
}

absl::StatusOr<std::string> ReadText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return base::Errorf("read {}: {}", path, std::strerror(errno));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return base::Errorf("read {}: {}", path, std::strerror(errno));
  return out;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The CA of a previous run in DIR (so that the kubeconfigs it wrote keep working), or a new one
// kept there for the next.
absl::StatusOr<net::CertKey> LoadOrCreateCA(const std::string& dir) {
  std::string cert = dir + "/ca.crt", key = dir + "/ca.key";
  // A certificate without its key cannot sign, and a new key would not match the old certificate,
  // so half a pair is an error rather than a reason to generate.
  if (Exists(cert) != Exists(key)) {
    return base::Errorf("{} holds only one of ca.crt and ca.key: remove the other to start with a new CA", dir);
  }
  if (Exists(cert)) {
    net::CertKey ca;
    ASSIGN_OR_RETURN(ca.cert_pem, ReadText(cert));
    ASSIGN_OR_RETURN(ca.key_pem, ReadText(key));
    return ca;
  }
  ASSIGN_OR_RETURN(net::CertKey ca, net::GenerateCA("attach-sim-ca"));
  // If the process dies between these two writes, only ca.key exists, and the check above reports
  // that on the next start.
  RETURN_IF_ERROR(WritePrivateFile(key, ca.key_pem));
  RETURN_IF_ERROR(WritePrivateFile(cert, ca.cert_pem));
  return ca;
}

// The port a previous run in DIR served on (0 when none).
absl::StatusOr<uint16_t> PreviousPort(const std::string& dir) {
  std::string path = dir + "/port";
  if (!Exists(path)) return 0;
  ASSIGN_OR_RETURN(std::string text, ReadText(path));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  char* end = nullptr;
  long port = std::strtol(text.c_str(), &end, 10);
  // The empty test is needed because strtol leaves end at the terminator for "" too. "8443x" fails
  // on the trailing character and "70000" on the range; "0" is refused because 0 means no earlier
  // port to the caller.
  if (text.empty() || *end != '\0' || port < 1 || port > 65535) {
    return base::Errorf("{}: not a port number (remove it to take any free port)", path);
  }
  return static_cast<uint16_t>(port);
}

// credentials is pasted under "user:", so it must come indented by four spaces and end in a
// newline. Nothing is quoted, so the other values must be plain YAML scalars.
std::string Kubeconfig(const std::string& name, const std::string& server, const std::string& ca_pem,
                       const std::string& user, const std::string& credentials) {
  return "apiVersion: v1\n"
         "kind: Config\n"
         "clusters:\n"
         "- name: " + name + "\n"
         "  cluster:\n"
         "    server: " + server + "\n"
         "    certificate-authority-data: " + Base64Encode(ca_pem) + "\n"
         "contexts:\n"
         "- name: " + name + "\n"
         "  context:\n"
         "    cluster: " + name + "\n"
         "    user: " + user + "\n"
         "current-context: " + name + "\n"
         "preferences: {}\n"
         "users:\n"
         "- name: " + user + "\n"
         "  user:\n" + credentials;
}

}  // namespace

// Workload clusters are only ever appended and each lives in its own heap object, so a raw pointer
// taken under mu stays valid after the lock is released, even when the vector grows. Members are
// destroyed in reverse order: the server goes before the clusters, and the scheduler they were
// given goes last.
struct World::Impl {
  WorldOptions opts;
  net::CertKey ca, server_cert, admin_cert;
  // Signs the supervisor's service account tokens and is also the seed of the workload admins'
  // tokens.
  std::string sa_key;
  int64_t initial_rv = 0;  // above every version of an earlier run in the directory
  std::unique_ptr<Scheduler> scheduler;
  std::unique_ptr<ApiServerCluster> supervisor;
  mutable base::Mutex mu;
  std::vector<std::unique_ptr<ApiServerCluster>> workloads ABSL_GUARDED_BY(mu);
  // Parallel to workloads: entry i is the admin token of cluster wc-i.
  std::vector<std::string> workload_tokens ABSL_GUARDED_BY(mu);
  std::unique_ptr<net::Server> server;
  std::string base_url;
  // Lets Stop do its work once and keeps Tick from re-arming.
  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> tls_handshakes{0};

  // Picks the cluster for a path and sets rest to what that cluster should see:
  // "/clusters/wc-1/api/v1/pods" gives index 1 and "/api/v1/pods", while "/clusters/wc-1" gives
  // "/". rest is a view into path, so path must outlive it. A null result becomes a 404 in the
  // handler.
  ApiServerCluster* Route(const std::string& path, std::string_view* rest) {
    static constexpr std::string_view kPrefix = "/clusters/";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0) {
      *rest = path;
      base::ReaderMutexLock lock(&mu);
      return supervisor.get();
    }
    size_t end = path.find('/', kPrefix.size());
    std::string name = path.substr(kPrefix.size(), end == std::string::npos ? std::string::npos : end - kPrefix.size());
    *rest = end == std::string::npos ? std::string_view("/") : std::string_view(path).substr(end);
    if (name.rfind("wc-", 0) != 0) return nullptr;
    char* stop = nullptr;
    long index = std::strtol(name.c_str() + 3, &stop, 10);
    // Refuses "wc-" with no digits and "wc-1x" with trailing text. A number too large for long
    // comes back as LONG_MAX and fails the size check below.
    if (stop == name.c_str() + 3 || *stop != '\0' || index < 0) return nullptr;
    base::ReaderMutexLock lock(&mu);
    if (index >= static_cast<long>(workloads.size())) return nullptr;
    return workloads[static_cast<size_t>(index)].get();
  }

  // Reads supervisor without the lock, which holds because the first tick is scheduled only after
  // Start has set it.
  void Tick() {
    if (stopped.load()) return;
    supervisor->Tick();
    std::vector<ApiServerCluster*> all;
    {
      // Only the pointers are collected under the lock; the clusters tick after it is released, so
      // a slow tick does not hold up AddWorkload.
      base::ReaderMutexLock lock(&mu);
      for (auto& w : workloads) all.push_back(w.get());
    }
    for (auto* c : all) c->Tick();
    // Re-arming last means two ticks never overlap.
    scheduler->After(kTick, [this] { Tick(); });
  }

  // The caller must hold mu and have checked index; there is no range check here.
  std::string WorkloadKubeconfigLocked(int index) const ABSL_SHARED_LOCKS_REQUIRED(mu) {
    std::string name = "wc-" + std::to_string(index);
    return Kubeconfig(name, base_url + "/clusters/" + name, ca.cert_pem, name + "-admin",
                      "    token: " + workload_tokens[static_cast<size_t>(index)] + "\n");
  }

  // Workload admins' tokens follow from the directory's key, so that DIR/wc-<i>.kubeconfig of a
  // previous run keeps working after a restart.
  std::string WorkloadToken(int index) const {
    // The index is part of the hashed text, so each cluster gets its own token. The digest has 64
    // hex digits, of which the first 48 are kept.
    return net::Sha256Hex(sa_key + "/wc-" + std::to_string(index) + "-admin").substr(0, 48);
  }

  // mu is held throughout, so the index, the "wc-<i>" name and the positions in both vectors agree
  // even when two callers add clusters at once.
  int AddWorkload() {
    base::MutexLock lock(&mu);
    int index = static_cast<int>(workloads.size());
    ClusterOptions co;
    co.name = "wc-" + std::to_string(index);
    co.watch_history = opts.watch_history;
    co.bookmark_interval = opts.bookmark_interval;
    co.initial_resource_version = initial_rv;
    co.server_address = base_url.substr(std::string("https://").size());
    auto c = std::make_unique<ApiServerCluster>(co, scheduler.get());
    workload_tokens.push_back(c->AddUser(co.name + "-admin", {"system:masters"}, WorkloadToken(index)));
    workloads.push_back(std::move(c));
    return index;
  }
};

World::World(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

World::~World() { Stop(); }

absl::StatusOr<std::unique_ptr<World>> World::Start(const WorldOptions& options) {
  auto im = std::make_unique<Impl>();
  im->opts = options;
  // Options are checked before anything is created, so a bad value leaves the directory untouched.
  if (options.capi_version != "v1beta1" && options.capi_version != "v1beta2" && options.capi_version != "both" &&
      options.capi_version != "none") {
    return base::Errorf("unknown Cluster API version {:?} (want v1beta1, v1beta2, both or none)", options.capi_version);
  }
  if (options.authorization != "AlwaysAllow" && options.authorization != "RBAC") {
    return base::Errorf("unknown authorization mode {:?} (want AlwaysAllow or RBAC)", options.authorization);
  }
  // 0 asks for any free port and stays so without a directory or an earlier port file.
  uint16_t port = 0;
  if (!options.dir.empty()) {
    ::mkdir(options.dir.c_str(), 0700);
    ASSIGN_OR_RETURN(im->sa_key, LoadOrCreateSigningKey(SigningKeyPath(options.dir)));
    ASSIGN_OR_RETURN(im->ca, LoadOrCreateCA(options.dir));
    ASSIGN_OR_RETURN(port, PreviousPort(options.dir));
    if (port != 0) {
      // An earlier run cannot have handed out more versions than microseconds have passed.
      im->initial_rv = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    }
  } else {
    im->sa_key = NewSigningKey();
    ASSIGN_OR_RETURN(im->ca, net::GenerateCA("attach-sim-ca"));
  }
  auto server_cert = net::GenerateServerCert(im->ca, "attach-sim", {"localhost"}, {"127.0.0.1"});
  if (!server_cert.ok()) return base::Wrap(server_cert.status(), "server certificate from the CA");
  im->server_cert = std::move(*server_cert);
  ASSIGN_OR_RETURN(im->admin_cert, net::GenerateClientCert(im->ca, "supervisor-admin", {"system:masters"}));
  im->scheduler = std::make_unique<Scheduler>();

  net::ServerOptions so;
  so.port = port;
  so.tls = net::ServerTls{im->server_cert.cert_pem + im->ca.cert_pem, im->server_cert.key_pem, im->ca.cert_pem, false, {}};
  so.io_threads = 1;
  // Every handler answers from memory without blocking (latency faults wait on the scheduler), so
  // it runs where the request was read: the hand-off to a worker thread and back cost more than
  // most handlers.
  so.inline_handlers = true;
  so.max_body_bytes = 8 * 1024 * 1024;
  // The handlers keep this pointer. It stays valid when im is moved into the World below, because
  // the move hands over ownership and the Impl itself stays where it is.
  Impl* raw = im.get();
  so.on_tls_connection = [raw](std::string_view) { raw->tls_handshakes.fetch_add(1, std::memory_order_relaxed); };
  im->server = std::make_unique<net::Server>(so);
  im->server->HandlePrefix("", "/", [raw](const net::ServerRequest& r, net::Responder w) {
    std::string_view rest;
    ApiServerCluster* c = raw->Route(r.path, &rest);
    if (c == nullptr) {
      // Shaped as a Kubernetes Status object, so API clients can decode it like other API errors.
      w.Send(net::ServerResponse{404, "application/json",
                           R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"no such cluster","reason":"NotFound","code":404})",
                           {}});
      return;
    }
    c->Serve(r, rest, std::move(w));
  });
  // A port taken from an earlier run is not swapped for a free one when it is busy: the
  // kubeconfigs already handed out name it, so the error says which file fixed it.
  if (absl::Status listening = im->server->Start(); !listening.ok()) {
    if (port != 0) return base::Wrapf(listening, "listen on 127.0.0.1:{} (the port of {}/port)", port, options.dir);
    return listening;
  }
  // Only now that the port is ours: a "ready" left by a process that was killed would tell
  // waiters that this one is serving before it is.
  if (!options.dir.empty()) {
    std::remove((options.dir + "/ready").c_str());
    // Asks the running server for its port, since the requested one may have been 0.
    RETURN_IF_ERROR(WritePrivateFile(options.dir + "/port", std::to_string(im->server->Port()) + "\n"));
  }
  // Must come before the first AddWorkload, which cuts the clusters' address out of it.
  im->base_url = "https://127.0.0.1:" + std::to_string(im->server->Port());

  ClusterOptions sup;
  sup.name = "supervisor";
  sup.capi_version = options.capi_version;
  sup.watch_history = options.watch_history;
  sup.bookmark_interval = options.bookmark_interval;
  sup.server_address = "127.0.0.1:" + std::to_string(im->server->Port());
  sup.authorization = options.authorization;
  sup.initial_resource_version = im->initial_rv;
  sup.service_account_key = im->sa_key;
  // The server already runs (its port names the clusters): hand the supervisor over under the
  // lock that request routing takes, so a request arriving now finds it whole or not at all.
  auto supervisor = std::make_unique<ApiServerCluster>(sup, im->scheduler.get());
  supervisor->AddUser("supervisor-admin", {"system:masters"});
  {
    base::MutexLock lock(&im->mu);
    im->supervisor = std::move(supervisor);
  }
  // Requests are already being accepted, so one for a cluster not yet added gets the 404.
  for (int i = 0; i < options.workload_clusters; ++i) im->AddWorkload();
  // What the fleet's clients cost the servers, readable from outside the process (benchmarks
  // count requests per attached cluster): the supervisor's counts, the workload clusters' summed.
  raw->supervisor->SetControl("requests", [raw](const std::string& method, const nlohmann::json&) -> absl::StatusOr<nlohmann::json> {
    if (method != "GET") return absl::InvalidArgumentError("requests: only GET");
    // Adds one cluster's counts to what is already in into, taking a missing entry as 0. Workload
    // clusters with 3 and 4 requests thus give a total of 7.
    auto counts = [](const ApiServerCluster& c, nlohmann::json& into) {
      into["total"] = into.value("total", uint64_t{0}) + c.RequestCount();
      for (const auto& [what, n] : c.ResourceRequestCounts()) {
        into["byResource"][what] = into["byResource"].value(what, uint64_t{0}) + n;
      }
    };
    nlohmann::json sup = {{"total", 0}, {"byResource", nlohmann::json::object()}};
    nlohmann::json wl = {{"total", 0}, {"byResource", nlohmann::json::object()}, {"clusters", 0}};
    counts(*raw->supervisor, sup);
    std::vector<ApiServerCluster*> workloads;
    {
      base::MutexLock lock(&raw->mu);
      for (auto& w : raw->workloads) workloads.push_back(w.get());
    }
    for (ApiServerCluster* w : workloads) counts(*w, wl);
    wl["clusters"] = workloads.size();
    return nlohmann::json{{"tlsHandshakes", raw->tls_handshakes.load(std::memory_order_relaxed)},
                          {"supervisor", sup},
                          {"workloads", wl}};
  });
  // Not earlier, because Tick uses the supervisor without testing for null.
  im->scheduler->After(kTick, [raw] { raw->Tick(); });

  // From here on an error return destroys world, and its destructor stops the server and the
  // timer.
  std::unique_ptr<World> world(new World(std::move(im)));
  if (!options.dir.empty()) {
    const std::string& dir = options.dir;
    ::mkdir(dir.c_str(), 0700);
    RETURN_IF_ERROR(WritePrivateFile(dir + "/supervisor.kubeconfig", world->SupervisorKubeconfig()));
    for (int i = 0; i < world->WorkloadCount(); ++i) {
      RETURN_IF_ERROR(WritePrivateFile(dir + "/wc-" + std::to_string(i) + ".kubeconfig", world->WorkloadKubeconfig(i)));
    }
    // Written after the kubeconfigs, so whoever waits for "ready" finds them in place.
    if (options.mark_ready) RETURN_IF_ERROR(world->MarkReady());
  }
  return world;
}

// Signs with the same key the supervisor received as service_account_key, which is what ties the
// token to that cluster.
std::string World::ServiceAccountToken(const std::string& ns, const std::string& name) const {
  return SignServiceAccountToken(impl_->sa_key, ServiceAccountRef{ns, name});
}

// Without a directory there is nowhere to write, and that counts as success.
absl::Status World::MarkReady() {
  if (impl_->opts.dir.empty()) return absl::OkStatus();
  return WritePrivateFile(impl_->opts.dir + "/ready", BaseUrl() + "\n");
}

std::string World::SupervisorKubeconfig() const {
  const Impl& im = *impl_;
  return Kubeconfig("supervisor", im.base_url, im.ca.cert_pem, "supervisor-admin",
                    "    client-certificate-data: " + Base64Encode(im.admin_cert.cert_pem) + "\n" +
                        "    client-key-data: " + Base64Encode(im.admin_cert.key_pem) + "\n");
}

// An index out of range gives an empty string here, whereas Workload throws.
std::string World::WorkloadKubeconfig(int index) const {
  base::ReaderMutexLock lock(&impl_->mu);
  if (index < 0 || index >= static_cast<int>(impl_->workloads.size())) return "";
  return impl_->WorkloadKubeconfigLocked(index);
}

ApiServerCluster& World::Supervisor() { return *impl_->supervisor; }

// at() throws std::out_of_range for a bad index; -1 turns into a huge size_t and is caught the
// same way. The reference outlives the lock because clusters are not removed while the World
// exists.
ApiServerCluster& World::Workload(int index) {
  base::ReaderMutexLock lock(&impl_->mu);
  return *impl_->workloads.at(static_cast<size_t>(index));
}

int World::WorkloadCount() const {
  base::ReaderMutexLock lock(&impl_->mu);
  return static_cast<int>(impl_->workloads.size());
}

int World::AddWorkloadCluster() { return impl_->AddWorkload(); }

std::string World::BaseUrl() const { return impl_->base_url; }

const net::CertKey& World::CA() const { return impl_->ca; }

uint64_t World::TlsHandshakes() const { return impl_->tls_handshakes.load(std::memory_order_relaxed); }

// Can be called repeatedly, as the destructor does after an explicit Stop. The first caller does
// the work; a later one returns at once without waiting for it.
void World::Stop() {
  Impl& im = *impl_;
  if (im.stopped.exchange(true)) return;
  // Streams end first so that watchers see a clean end of their reply.
  im.supervisor->Shutdown();
  {
    base::ReaderMutexLock lock(&im.mu);
    for (auto& w : im.workloads) w->Shutdown();
  }
  // The scheduler stops after the server, so timed work can still run while the server winds down.
  // A tick that fires in between sees stopped and returns.
  im.server->Stop(std::chrono::milliseconds(500));
  im.scheduler->Stop();
}

}  // namespace sim
