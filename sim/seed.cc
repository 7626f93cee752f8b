/*
 * Fills a running emulator's supervisor cluster with Namespaces, kubeconfig Secrets and Cluster
 * objects. Seed checks the flags, builds a client from the supervisor kubeconfig in the given
 * directory and hands over to Seeder, which asks for the served Cluster API versions, then makes
 * the Namespaces, then a Secret and a Cluster for each workload cluster. Each step tries to create
 * its object and, when that exists already, reads it and writes only on a difference it looks for,
 * so a run can be repeated. The first error ends the run and leaves what was written before it in
 * place.
 */
#include "sim/seed.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/base/context.h"
#include "platform/base/flags.h"
#include "platform/base/status.h"
#include "platform/kube/client.h"
#include "platform/kube/errors.h"
#include "sim/util.h"

namespace sim {
namespace {

using json = nlohmann::json;

constexpr char kOrgLabel[] = "zandor-system-nolvar/organization-id";
constexpr char kProjectLabel[] = "zandor-system-nolvar/project-id";
constexpr char kCapiGroup[] = "cluster.x-k8s.io";
// Set on new Clusters and added again by EnsureCluster when an existing one lacks it.
constexpr char kCapiFinalizer[] = "cluster.cluster.x-k8s.io";

// Seeder::Run divides by namespaces, so it must be at least 1; Seed enforces that before it builds
// a Seeder.
struct SeedOptions {
  std::string dir;
  int clusters = 0;
  int namespaces = 1;
  int first = 0;
  std::string org, project, namespace_prefix;
  bool ready = true;
};

absl::StatusOr<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("read {}: cannot open file", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The readiness condition of each served version, in that version's condition form: Cluster API
// v1beta1 reads "Ready", v1beta2 "ControlPlaneMachinesReady". Every served version's condition is
// written, so the object reads alike whichever version a client uses.
json Conditions(const std::vector<std::string>& versions, bool ready) {
  // Taken once, so the conditions of all versions carry the same transition time.
  std::string now = Rfc3339Now();
  json out = json::array();
  // The two condition types differ, so both can stand in one list; a version other than these two
  // adds nothing.
  for (const auto& v : versions) {
    if (v == "v1beta1") {
      json c = {{"type", "Ready"}, {"status", ready ? "True" : "False"}, {"lastTransitionTime", now}};
      // The v1beta1 form gives a severity and reason only while not ready, whereas the v1beta2
      // form below carries a reason in both states.
      if (!ready) c.update({{"severity", "Info"}, {"reason", "WaitingForControlPlane"}});
      out.push_back(c);
    } else if (v == "v1beta2") {
      out.push_back({{"type", "ControlPlaneMachinesReady"},
                     {"status", ready ? "True" : "False"},
                     {"reason", ready ? "Ready" : "NotReady"},
                     {"message", ready ? "" : "waiting for control plane machines"},
                     {"lastTransitionTime", now}});
    }
  }
  return out;
}

// The same readiness is written in each served version's own fields: two top-level booleans for
// v1beta1, a nested initialization object for v1beta2. They do not collide, so one status can hold
// both.
json ClusterStatus(const std::vector<std::string>& versions, bool ready) {
  json st = {{"phase", ready ? "Provisioned" : "Provisioning"}, {"conditions", Conditions(versions, ready)}};
  for (const auto& v : versions) {
    if (v == "v1beta1") st.update({{"infrastructureReady", ready}, {"controlPlaneReady", ready}});
    if (v == "v1beta2") st["initialization"] = {{"infrastructureProvisioned", ready}, {"controlPlaneInitialized", ready}};
  }
  return st;
}

// A Cluster as a user writes it in `version`'s form (object references changed shape in v1beta2).
json ClusterObject(const std::string& version, const std::string& ns, const std::string& name) {
  json spec = {{"clusterNetwork",
                {{"pods", {{"cidrBlocks", {"192.168.0.0/16"}}}}, {"services", {{"cidrBlocks", {"10.96.0.0/12"}}}}}}};
  // A v1beta1 reference names a full apiVersion and a namespace; the other form gives just the API
  // group, with neither version nor namespace.
  if (version == "v1beta1") {
    spec["controlPlaneRef"] = {{"apiVersion", "controlplane.cluster.x-k8s.io/v1beta1"}, {"kind", "KubeadmControlPlane"},
                               {"name", name + "-control-plane"}, {"namespace", ns}};
    spec["infrastructureRef"] = {{"apiVersion", "infrastructure.cluster.x-k8s.io/v1beta1"}, {"kind", "DockerCluster"},
                                 {"name", name}, {"namespace", ns}};
  } else {
    spec["controlPlaneRef"] = {{"apiGroup", "controlplane.cluster.x-k8s.io"}, {"kind", "KubeadmControlPlane"},
                               {"name", name + "-control-plane"}};
    spec["infrastructureRef"] = {{"apiGroup", "infrastructure.cluster.x-k8s.io"}, {"kind", "DockerCluster"}, {"name", name}};
  }
  return {{"apiVersion", std::string(kCapiGroup) + "/" + version},
          {"kind", "Cluster"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"finalizers", {kCapiFinalizer}}}},
          {"spec", spec}};
}

// The (type, status) pairs of a conditions list: what readiness is judged by.
std::set<std::pair<std::string, std::string>> ConditionPairs(const json& obj) {
  // Times, reasons and messages are left out, so a repeated run with a fresh lastTransitionTime
  // still compares equal. A set also makes the order of the conditions irrelevant. A missing or
  // malformed list gives the empty set.
  std::set<std::pair<std::string, std::string>> out;
  const json* conds = kube::NestedField(obj, {"status", "conditions"});
  if (conds == nullptr || !conds->is_array()) return out;
  for (const auto& c : *conds) {
    if (c.is_object()) out.insert({c.value("type", ""), c.value("status", "")});
  }
  return out;
}

// Carries out one seeding run. All requests share ctx_, so its deadline covers the run as a whole
// and not each call.
class Seeder {
 public:
  Seeder(kube::RestConfig config, kube::Client client, SeedOptions opts, base::Context ctx)
      : config_(std::move(config)), client_(std::move(client)), opts_(std::move(opts)), ctx_(std::move(ctx)) {}

  absl::Status Run() {
    // The list has at least one entry on success, which the modulo by versions.size() below relies
    // on.
    ASSIGN_OR_RETURN(auto versions, ServedCapiVersions());
    std::vector<std::string> namespaces;
    for (int j = 0; j < opts_.namespaces; ++j) {
      namespaces.push_back(opts_.namespace_prefix + "-" + std::to_string(j));
      RETURN_IF_ERROR(EnsureNamespace(namespaces.back()));
    }
    for (int k = 0; k < opts_.clusters; ++k) {
      std::string name = "wc-" + std::to_string(opts_.first + k);
      // Placement follows k, not the index in the name: with first 4 and 3 namespaces, wc-4 goes
      // to the namespace numbered 0 and wc-5 to number 1.
      const std::string& ns = namespaces[static_cast<size_t>(k % opts_.namespaces)];
      ASSIGN_OR_RETURN(std::string kubeconfig, ReadFile(opts_.dir + "/" + name + ".kubeconfig"));
      // The Secret is written before its Cluster, so whoever reacts to a new Cluster can already
      // find the kubeconfig.
      RETURN_IF_ERROR(EnsureSecret(ns, name, kubeconfig));
      // Clusters take the served versions in turn: with two versions, even k uses the preferred
      // one and odd k the other, so clients meet objects written in both forms.
      RETURN_IF_ERROR(EnsureCluster(versions, versions[static_cast<size_t>(k) % versions.size()], ns, name));
    }
    return absl::OkStatus();
  }

 private:
  // The served Cluster API versions, preferred first.
  absl::StatusOr<std::vector<std::string>> ServedCapiVersions() {
    ASSIGN_OR_RETURN(auto discovery, kube::DiscoveryClient::New(config_));
    ASSIGN_OR_RETURN(auto groups, discovery.ServerGroups(ctx_));
    for (const auto& g : groups) {
      if (g.name != kCapiGroup || g.versions.empty()) continue;
      // The preferred version goes first and is skipped in the loop, so it does not appear twice:
      // v1beta1 and v1beta2 with v1beta2 preferred give v1beta2, v1beta1.
      std::vector<std::string> out = {g.preferred_version};
      for (const auto& v : g.versions) {
        if (v != g.preferred_version) out.push_back(v);
      }
      return out;
    }
    return base::Errorf("the supervisor cluster serves no Cluster API version (group {})", kCapiGroup);
  }

  void Print(const std::string& what, const std::string& verb, const std::string& detail) {
    std::printf("%s %s%s\n", what.c_str(), verb.c_str(), detail.empty() ? "" : (" " + detail).c_str());
    // Flushed per line so that progress shows at once even when stdout is a pipe.
    std::fflush(stdout);
  }

  absl::Status EnsureNamespace(const std::string& ns) {
    std::string detail = fmt::format("({}={}, {}={})", kOrgLabel, opts_.org, kProjectLabel, opts_.project);
    json obj = {{"apiVersion", "v1"}, {"kind", "Namespace"},
                {"metadata", {{"name", ns}, {"labels", {{kOrgLabel, opts_.org}, {kProjectLabel, opts_.project}}}}}};
    // Creating first and reading only on AlreadyExists avoids a gap between a check and the create
    // in which someone else could make the namespace.
    absl::Status made = client_.Create(ctx_, &obj);
    if (made.ok()) {
      Print("namespace/" + ns, "created", detail);
      return absl::OkStatus();
    }
    if (!kube::IsAlreadyExists(made)) return base::Wrapf(made, "create namespace {}", ns);
    json cur = {{"apiVersion", "v1"}, {"kind", "Namespace"}};
    // The namespace half of the key is empty because Namespaces are cluster-scoped.
    RETURN_IF_ERROR(base::Wrapf(client_.Get(ctx_, {"", ns}, &cur), "get namespace {}", ns));
    if (kube::GetLabel(cur, kOrgLabel) == opts_.org && kube::GetLabel(cur, kProjectLabel) == opts_.project) {
      Print("namespace/" + ns, "unchanged", detail);
      return absl::OkStatus();
    }
    // The labels are set on the object just read, so its other labels and metadata go back with
    // the update.
    kube::SetLabel(cur, kOrgLabel, opts_.org);
    kube::SetLabel(cur, kProjectLabel, opts_.project);
    RETURN_IF_ERROR(base::Wrapf(client_.Update(ctx_, &cur), "update namespace {}", ns));
    Print("namespace/" + ns, "configured", detail);
    return absl::OkStatus();
  }

  absl::Status EnsureSecret(const std::string& ns, const std::string& cluster, const std::string& kubeconfig) {
    std::string name = cluster + "-kubeconfig";
    // Secret data is base64 in the API, so the encoded text is both what is stored and what is
    // compared with the existing value below.
    std::string value = Base64Encode(kubeconfig);
    json obj = {{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"cluster.x-k8s.io/cluster-name", cluster}}}}},
                {"type", "cluster.x-k8s.io/secret"},
                {"data", {{"value", value}}}};
    absl::Status made = client_.Create(ctx_, &obj);
    if (made.ok()) {
      Print("secret/" + name, "created", "in " + ns);
      return absl::OkStatus();
    }
    if (!kube::IsAlreadyExists(made)) return base::Wrapf(made, "create secret {}/{}", ns, name);
    json cur = {{"apiVersion", "v1"}, {"kind", "Secret"}};
    RETURN_IF_ERROR(base::Wrapf(client_.Get(ctx_, {ns, name}, &cur), "get secret {}/{}", ns, name));
    if (kube::NestedString(cur, {"data", "value"}) == value) {
      Print("secret/" + name, "unchanged", "in " + ns);
      return absl::OkStatus();
    }
    // Only the kubeconfig value is brought up to date; the labels and type of an existing Secret
    // stay as they are.
    cur["data"]["value"] = value;
    RETURN_IF_ERROR(base::Wrapf(client_.Update(ctx_, &cur), "update secret {}/{}", ns, name));
    Print("secret/" + name, "configured", "in " + ns);
    return absl::OkStatus();
  }

  // Works in two writes, the object itself and then its status. For an existing Cluster the
  // finalizer and the readiness conditions are looked at, while its spec is left alone.
  absl::Status EnsureCluster(const std::vector<std::string>& versions, const std::string& version, const std::string& ns,
                             const std::string& name) {
    std::string what = std::string("cluster.") + kCapiGroup + "/" + name;
    std::string detail = fmt::format("in {} ({}, {})", ns, version, opts_.ready ? "ready" : "not ready");
    json obj = ClusterObject(version, ns, name);
    std::string verb = "created";
    absl::Status made = client_.Create(ctx_, &obj);
    if (!made.ok()) {
      if (!kube::IsAlreadyExists(made)) return base::Wrapf(made, "create cluster {}/{}", ns, name);
      // Replaces the object that failed to create with a bare one, so the read starts from nothing
      // but the type and the chosen version.
      obj = {{"apiVersion", std::string(kCapiGroup) + "/" + version}, {"kind", "Cluster"}};
      RETURN_IF_ERROR(base::Wrapf(client_.Get(ctx_, {ns, name}, &obj), "get cluster {}/{}", ns, name));
      verb = "unchanged";
      if (kube::AddFinalizer(obj, kCapiFinalizer)) {
        RETURN_IF_ERROR(base::Wrapf(client_.Update(ctx_, &obj), "update cluster {}/{}", ns, name));
        verb = "configured";
      }
    }
    json status = ClusterStatus(versions, opts_.ready);
    // Compares whole sets, so a stored (Ready, True) against a wanted (Ready, False) leads to a
    // write, and so does an extra condition. If no served version has a known condition form, the
    // wanted set is empty and a Cluster without conditions gets no status write.
    if (ConditionPairs(obj) != ConditionPairs(json{{"status", status}})) {
      // Readiness is status: written through the status subresource, as Cluster API does.
      obj["status"] = status;
      RETURN_IF_ERROR(base::Wrapf(client_.UpdateStatus(ctx_, &obj), "update status of cluster {}/{}", ns, name));
      // A new Cluster stays "created" although its status was written as well; only "unchanged"
      // has to be corrected.
      if (verb == "unchanged") verb = "configured";
    }
    Print(what, verb, detail);
    return absl::OkStatus();
  }

  kube::RestConfig config_;
  kube::Client client_;
  SeedOptions opts_;
  base::Context ctx_;
};

}  // namespace

// Returns the exit code: 0 on success or for help, 1 when the client or the seeding fails, 2 for
// bad usage.
int Seed(const std::vector<std::string>& args) {
  SeedOptions opts;
  bool not_ready = false;
  base::FlagSet flags("attach-sim seed");
  flags.StringVar(&opts.dir, "dir", "", "the directory of a running `attach-sim serve` (required)");
  flags.IntVar(&opts.clusters, "clusters", 0, "how many Cluster objects, for workload clusters wc-<first>... (required)");
  flags.IntVar(&opts.namespaces, "namespaces", 1, "how many Namespaces the clusters are spread over");
  flags.IntVar(&opts.first, "first", 0, "the first workload cluster's index");
  flags.StringVar(&opts.org, "org", "org-1", "the organisation label of the Namespaces");
  flags.StringVar(&opts.project, "project", "project-1", "the project label of the Namespaces");
  flags.StringVar(&opts.namespace_prefix, "namespace-prefix", "ns", "Namespaces are named <prefix>-<j>");
  flags.BoolVar(&not_ready, "not-ready", false, "write the clusters not ready");
  absl::Status parsed = flags.Parse(args);
  if (base::IsHelpRequested(parsed)) return 0;
  if (!parsed.ok() || opts.dir.empty() || opts.clusters < 1 || opts.namespaces < 1 || opts.first < 0 ||
      !flags.Args().empty()) {
    if (parsed.ok()) std::fprintf(stderr, "attach-sim seed: --dir and --clusters N (N >= 1) are required; --namespaces >= 1, --first >= 0\n");
    return 2;
  }
  opts.ready = !not_ready;
  auto config = kube::RestConfigFromKubeconfigFile(opts.dir + "/supervisor.kubeconfig");
  // Carries a kubeconfig error over into client, so the single check below covers both, and
  // *config is read later only when it holds a value.
  absl::StatusOr<kube::Client> client = config.ok() ? kube::Client::New(*config) : absl::StatusOr<kube::Client>(config.status());
  if (!client.ok()) {
    std::fprintf(stderr, "attach-sim seed: %s\n", std::string(base::Message(client.status())).c_str());
    return 1;
  }
  // One limit of 120 seconds for the whole run, however many clusters are asked for.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  Seeder seeder(*config, *client, opts, ctx);
  absl::Status done = seeder.Run();
  cancel();
  if (!done.ok()) {
    std::fprintf(stderr, "attach-sim seed: %s\n", std::string(base::Message(done)).c_str());
    return 1;
  }
  return 0;
}

}  // namespace sim
