/*
 * Builds a controller manager that is ready to start, without starting it. SetupManager gathers
 * the process's settings into a SetupEnvironment and passes them to SetupManagerWith, which fills
 * in the manager options, creates the initial ConfigMap and Secret, asks the API server for its
 * Cluster API version and hands everything to wireComponents. The order matters at the end: the
 * wiring takes the discovered version as an argument. A failing step ends setup with an error that
 * names the step. The cache options built here decide what the manager's cached client can see, so
 * narrowing them changes what controllers read.
 */
#include "internal/manager/setup.h"

#include <malloc.h>

#include <cstdlib>
#include <fstream>

#include "internal/config/probes.h"
#include "pkg/apis/apis.h"
#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/kube/object.h"
#include "platform/runtime/descriptors.h"
#include "platform/runtime/ticker.h"

namespace manager {

void TuneAllocator() {
  // glibc gives threads that meet in malloc arenas of their own, up to eight per core, and each
  // arena keeps what was freed in it for its own later use. The manager runs about thirty threads
  // (informers, workers, servers, gRPC's), most idle, and one of them freeing a list's pages
  // leaves megabytes that no other thread reuses: at 1,000 workload clusters 9 MiB of heap in use
  // was spread over 16 arenas spanning 22 MiB. Four arenas kept about 1.2 MiB less resident at that
  // load; two saved the same but made the cold attach of 1,000 clusters cost about a third more
  // CPU (threads queueing on the arenas' locks), four did not.
  mallopt(M_ARENA_MAX, 4);
}

// The period is captured by value because the runnable is run after this call has returned. It
// needs no leadership, so standby replicas trim their heaps too.
std::shared_ptr<runtime::Runnable> AllocatorScavenger(std::chrono::nanoseconds period) {
  return runtime::RunnableFunc(
      [period](const base::Context& ctx) {
        // The argument 0 tells glibc to keep no spare room at the top of the heap.
        runtime::RunTicker(ctx, period, [] { malloc_trim(0); });
        return absl::OkStatus();
      },
      /*need_leader=*/false);
}
namespace {

constexpr const char* kClusterApiGroup = "cluster.x-k8s.io";
constexpr const char* kServiceAccountNamespaceFile = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// The leader lock's namespace: POD_NAMESPACE, else the service account's namespace.
absl::StatusOr<std::string> LeaderElectionNamespace(const std::string& pod_namespace) {
  // A given namespace wins without touching the file, so a process outside a cluster can still
  // take part in leader election.
  if (!pod_namespace.empty()) return pod_namespace;
  std::ifstream in(kServiceAccountNamespaceFile);
  std::string ns;
  // Takes the first line without its newline. A file that is missing, unreadable or starts with an
  // empty line ends in the error below.
  if (in && std::getline(in, ns) && !ns.empty()) return ns;
  return base::Error(
      "unable to find leader election namespace: not running in-cluster, please specify LeaderElectionNamespace");
}

// Creates an empty object of this kind unless it exists.
absl::Status CreateIfAbsent(const base::Context& ctx, const kube::Client& client, const logging::Logger& log,
                            const std::string& namespace_, const char* kind, const char* name, const char* message) {
  // The request carries only a namespace and a name, so the object's apiVersion and kind are what
  // tell the client which resource to read.
  kube::Object existing = {{"apiVersion", "v1"}, {"kind", kind}};
  absl::Status got = client.Get(ctx, {namespace_, name}, &existing);
  // An object that is already there is left untouched, so data put into it earlier survives a
  // restart.
  if (got.ok()) return absl::OkStatus();
  // Only NotFound leads to a create. Other failures, such as a denied read, say nothing about
  // whether the object exists and end setup.
  if (!kube::IsNotFound(got)) return got;
  log.Info(message, "Namespace", namespace_, "Name", name);
  kube::Object fresh = {{"apiVersion", "v1"}, {"kind", kind}, {"metadata", {{"name", name}, {"namespace", namespace_}}}};
  return client.Create(ctx, &fresh);
}

}  // namespace

// Fills three fields from the process; the addresses and lease timings not set here keep the
// defaults of the struct.
SetupEnvironment SetupEnvironment::FromProcess() {
  SetupEnvironment env;
  // getenv returns null for an unset variable, and a std::string must not be assigned from null.
  // The namespace then stays empty.
  if (const char* ns = std::getenv("POD_NAMESPACE")) env.pod_namespace = ns;
  env.health_probe_bind_address = config::HealthProbeBindAddress();
  env.open_file_limit = runtime::CurrentOpenFileLimit();
  return env;
}

absl::Status createConfigMapIfAbsent(const base::Context& ctx, const kube::Client& client, const logging::Logger& log,
                                     const std::string& namespace_) {
  return CreateIfAbsent(ctx, client, log, namespace_, "ConfigMap", kConfigMapName, "Creating ConfigMap");
}

absl::Status createSecretIfAbsent(const base::Context& ctx, const kube::Client& client, const logging::Logger& log,
                                  const std::string& namespace_) {
  return CreateIfAbsent(ctx, client, log, namespace_, "Secret", kSecretName, "Creating Secret");
}

void transformStripManagedFields(nlohmann::json& object) {
  // The contains check keeps operator[] from adding an empty managedFields to objects that never
  // had one. Where the key exists it stays, with an empty array as its value.
  if (auto meta = object.find("metadata"); meta != object.end() && meta->is_object() && meta->contains("managedFields")) {
    (*meta)["managedFields"] = nlohmann::json::array();
  }
}

// Edits the object in place before it is cached. With pod namespace "ctrl", other/web-tls loses
// its data, while other/web-kubeconfig keeps it for its suffix and ctrl/web-tls for its namespace.
void transformStripSecretData(nlohmann::json& object, const std::string& pod_namespace) {
  // List items arrive without a kind: only an explicit other kind passes unchanged.
  std::string kind = kube::GetKind(object);
  if (!kind.empty() && kind != "Secret") return;
  std::string name = kube::GetName(object);
  constexpr std::string_view kSuffix = "-kubeconfig";
  // The length test must come first: the suffix has 11 characters, so for a shorter name the
  // subtraction would wrap around and compare would throw out_of_range.
  bool kubeconfig = name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
  if (kube::GetNamespace(object) != pod_namespace && !kubeconfig) {
    // The keys are removed, not emptied, so a reader of the cache cannot tell a stripped Secret
    // from one that has no data.
    object.erase("data");
    object.erase("stringData");
  }
  // Done for kept and stripped Secrets alike, so a Secret loses these fields here whether or not
  // the default transform also sees it.
  if (auto meta = object.find("metadata"); meta != object.end() && meta->is_object()) meta->erase("managedFields");
}

// ConfigMaps are limited to the pod's namespace and Services to those with the proxy label, in
// whatever namespace. Secrets are cached from all namespaces, because kubeconfigs may lie outside
// the pod's own, and are thinned by the transform instead.
std::map<kube::GroupVersionKind, runtime::ByObject> defaultByObjectCacheOption(const std::string& pod_namespace) {
  std::map<kube::GroupVersionKind, runtime::ByObject> by_object;
  by_object[{"", "v1", "ConfigMap"}] = runtime::ByObject{pod_namespace, "", nullptr};
  // The lambda holds its own copy of the namespace, since it is called long after the reference
  // passed in here may have gone.
  by_object[{"", "v1", "Secret"}] =
      runtime::ByObject{"", "", [pod_namespace](nlohmann::json& o) { transformStripSecretData(o, pod_namespace); }};
  by_object[{"", "v1", "Service"}] = runtime::ByObject{"", kProxyServiceLabel, nullptr};
  return by_object;
}

// Goes by the group's preferred version alone. A server that prefers v1alpha4 is refused even if
// it also serves v1beta1, and the error tells this case from a missing group.
absl::StatusOr<std::string> DiscoverClusterAPIVersion(const base::Context& ctx, const kube::DiscoveryClient& discovery,
                                                      const logging::Logger& log) {
  log.Info("Discovering Cluster API version from Kubernetes API discovery");
  auto groups = discovery.ServerGroups(ctx);
  if (!groups.ok()) return base::Wrap(groups.status(), "failed to get server groups");
  for (const auto& group : *groups) {
    if (group.name != kClusterApiGroup) continue;
    const std::string& preferred = group.preferred_version;
    log.Info("Found Cluster API group", "group", kClusterApiGroup, "preferredVersion", preferred);
    if (preferred == "v1beta1") {
      log.Info("Using Cluster API version v1beta1 (preferred)");
      return std::string("v1beta1");
    }
    if (preferred == "v1beta2") {
      log.Info("Using Cluster API version v1beta2 (preferred)");
      return std::string("v1beta2");
    }
    return base::Errorf("unsupported preferred version {} for API group {}", preferred, kClusterApiGroup);
  }
  return base::Errorf("API group {} not found in the cluster", kClusterApiGroup);
}

absl::StatusOr<std::unique_ptr<runtime::Manager>> SetupManager(const base::Context& ctx,
                                                               config::AutoAttachConfig config,
                                                               logging::Logger log,
                                                               const config::ProcessTiming& timing) {
  SetupEnvironment env = SetupEnvironment::FromProcess();
  env.time_scale = timing.scale;
  // The three timings are replaced together or not at all, so given values never mix with the
  // defaults.
  if (timing.lease) {
    env.lease_duration = timing.lease->lease_duration;
    env.renew_deadline = timing.lease->renew_deadline;
    env.retry_period = timing.lease->retry_period;
  }
  ASSIGN_OR_RETURN(auto mgr, SetupManagerWith(ctx, config, log, env));
  return std::unique_ptr<runtime::Manager>(std::move(mgr));
}

absl::StatusOr<std::unique_ptr<runtime::ControllerManager>> SetupManagerWith(const base::Context& ctx,
                                                                            config::AutoAttachConfig config,
                                                                            logging::Logger log,
                                                                            const SetupEnvironment& env) {
  log.Info("Setting up client for manager");
  auto rest_config = kube::GetConfig();
  if (!rest_config.ok()) return base::Wrap(rest_config.status(), "get rest config");

  log.Info("Setting up scheme");
  RETURN_IF_ERROR(base::Wrap(apis::AddToScheme(*kube::DefaultScheme()), "add APIs to scheme"));

  log.Info("setting up manager");
  const std::string& pod_namespace = env.pod_namespace;
  runtime::ManagerOptions options;
  options.logger = log;
  options.cache.default_transform = transformStripManagedFields;
  options.cache.by_object = defaultByObjectCacheOption(pod_namespace);
  options.cache.logger = log.WithName("cache");
  // Whoever reaches the two ports can fill them with idle connections: their caps come out of the
  // descriptor limit, so the rest stays for the manager's own calls and the probe port keeps room.
  const runtime::ConnectionCaps caps = runtime::ConnectionCapsFor(
      env.open_file_limit, runtime::MetricsServerOptions{}.max_connections, runtime::HealthProbeOptions{}.max_connections);
  // The metrics server is configured unconditionally; the probe server below is optional. Both
  // caps were computed beforehand, so leaving the probe server out does not raise the metrics cap.
  options.metrics = runtime::MetricsServerOptions{};
  options.metrics->bind_address = env.metrics_bind_address;
  options.metrics->cert_dir = env.metrics_cert_dir;
  options.metrics->max_connections = caps.metrics;
  if (!env.health_probe_bind_address.empty() && env.health_probe_bind_address != "0") {
    options.health_probe = runtime::HealthProbeOptions{};
    options.health_probe->bind_address = env.health_probe_bind_address;
    options.health_probe->max_connections = caps.probe;
  }
  log.Info("connection caps from the open-file limit", "openFileLimit", env.open_file_limit, "metricsConnections",
           caps.metrics, "probeConnections", caps.probe);
  auto lock_namespace = LeaderElectionNamespace(pod_namespace);
  if (!lock_namespace.ok()) return base::Wrap(lock_namespace.status(), "failed to create new manager");
  runtime::LeaderElectionConfig leader;
  leader.name = kLeaderLockName;
  leader.namespace_ = *lock_namespace;
  // The timings must keep retry period < renew deadline < lease duration. With the defaults a
  // leader that cannot renew gives up after 70 s, while others wait 75 s before taking the lock,
  // which leaves 5 s in which nobody leads instead of two replicas leading at once.
  leader.lease_duration = env.lease_duration;
  leader.renew_deadline = env.renew_deadline;
  leader.retry_period = env.retry_period;
  options.leader_election = leader;
  auto manager_client = kube::Client::New(*rest_config);
  if (!manager_client.ok()) return base::Wrap(manager_client.status(), "failed to create new manager");
  auto mgr = std::make_unique<runtime::ControllerManager>(*manager_client, std::move(options));

  // A second client, separate from the one given to the manager. The manager has not been started,
  // so the requests below cannot go through its cache.
  auto direct = kube::Client::New(*rest_config);
  if (!direct.ok()) return base::Wrap(direct.status(), "failed to create new k8sClient");

  // If the Secret fails after the ConfigMap was made, setup can simply be run again: the existing
  // ConfigMap is then found and skipped.
  RETURN_IF_ERROR(base::Wrap(createConfigMapIfAbsent(ctx, *direct, log, pod_namespace), "failed to create initial configmap"));
  RETURN_IF_ERROR(base::Wrap(createSecretIfAbsent(ctx, *direct, log, pod_namespace), "failed to create initial secret"));

  log.Info("discovering Cluster API version");
  auto discovery = kube::DiscoveryClient::New(*rest_config);
  if (!discovery.ok()) return base::Wrap(discovery.status(), "failed to create discovery client");
  // Read once per setup. A server that changes its preferred version later is noticed only when
  // setup runs again.
  auto version = DiscoverClusterAPIVersion(ctx, *discovery, log);
  if (!version.ok()) return base::Wrap(version.status(), "failed to discover Cluster API version");
  log.Info("Detected Cluster API version", "version", *version);

  log.Info("creating dynamic client");
  auto dynamic = kube::DynamicClient::New(*rest_config);
  if (!dynamic.ok()) return base::Wrap(dynamic.status(), "failed to create dynamic client");

  mgr->Add(AllocatorScavenger(kAllocatorScavengePeriod));

  log.Info("setting up controller");
  RETURN_IF_ERROR(wireComponents(ctx, *mgr, *direct, *dynamic, config, log, pod_namespace, *version, env.time_scale));
  return mgr;
}

}  // namespace manager
