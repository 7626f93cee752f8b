// The agent package's version pick over 1,000 Package objects: the pick alone over the version
// texts, and the whole step (list with the spec.refName field selector over HTTPS from the
// in-process API server emulator, decode, pick) with 1,000 Packages of another name beside them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pkg/carvelhelpers/package_manager.h"
#include "sim/world.h"

namespace {

using json = nlohmann::json;

constexpr char kNs[] = "zandor-system-kelmar";
constexpr char kPackage[] = "agent.kelmar.pellion.com";

// Versions as repositories write them: mostly plain, some with "v", pre-releases and build
// metadata; the greatest sits in the middle of the list.
std::vector<std::string> Versions(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string v = std::to_string(1 + i % 7) + "." + std::to_string(i % 13) + "." + std::to_string(i);
    switch (i % 4) {
      case 1: v = "v" + v; break;
      case 2: v += "-rc." + std::to_string(i % 5); break;
      case 3: v += "+build." + std::to_string(i); break;
    }
    out.push_back(v);
  }
  out[n / 2] = "99.0.0";
  return out;
}

json Crd(const std::string& group, const std::string& kind, const std::string& plural) {
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", plural + "." + group}}},
          {"spec",
           {{"group", group},
            {"scope", "Namespaced"},
            {"names", {{"kind", kind}, {"plural", plural}}},
            {"versions", json::array({{{"name", "v1alpha1"}, {"served", true}, {"storage", true},
                                       {"schema", {{"openAPIV3Schema", {{"type", "object"}}}}}}})}}}};
}

void Must(const absl::Status& s) {
  if (!s.ok()) {
    std::fprintf(stderr, "setup failed: %s\n", std::string(s.message()).c_str());
    std::exit(1);
  }
}

// A workload cluster with 1,000 agent Packages and 1,000 Packages of another name in the same
// namespace, which the field selector must leave out.
struct Cluster {
  std::unique_ptr<sim::World> world;
  std::unique_ptr<carvelhelpers::packageManager> pm;

  Cluster() {
    sim::WorldOptions o;
    o.capi_version = "none";
    o.workload_clusters = 1;
    auto w = sim::World::Start(o);
    Must(w.status());
    world = std::move(*w);
    auto& wc = world->Workload(0);
    Must(wc.Create(Crd("data.packaging.carvel.dev", "Package", "packages")).status());
    Must(wc.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNs}}}}).status());
    std::vector<std::string> versions = Versions(1000);
    for (const std::string& ref : {std::string(kPackage), std::string("other.example.com")}) {
      for (size_t i = 0; i < versions.size(); ++i) {
        json pkg = {{"apiVersion", "data.packaging.carvel.dev/v1alpha1"},
                    {"kind", "Package"},
                    {"metadata", {{"name", ref + ".p" + std::to_string(i)}, {"namespace", kNs}}},
                    {"spec", {{"refName", ref}, {"version", versions[i]}, {"releaseNotes", std::string(200, 'n')}}}};
        Must(wc.Create(pkg).status());
      }
    }
    auto config = kube::RestConfigFromKubeconfigBytes(world->WorkloadKubeconfig(0));
    Must(config.status());
    auto client = carvelhelpers::DefaultClientsFactory().CreateCoreClient(*config);
    Must(client.status());
    pm = std::make_unique<carvelhelpers::packageManager>(*client, *client, logging::Logger());
  }
};

Cluster& TheCluster() {
  static Cluster* cluster = new Cluster();
  return *cluster;
}

void BM_PickVersion(benchmark::State& state) {
  std::vector<std::string> versions = Versions(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto picked = carvelhelpers::PickVersion(versions);
    if (!picked.ok() || *picked != "99.0.0") state.SkipWithError("wrong pick");
    benchmark::DoNotOptimize(picked);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PickVersion)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_PickAgentPackageVersion(benchmark::State& state) {
  Cluster& c = TheCluster();
  for (auto _ : state) {
    auto picked = c.pm->pickAgentPackageVersion(base::Context::Background(), kPackage, kNs);
    if (!picked.ok() || *picked != "99.0.0") state.SkipWithError("wrong pick");
  }
}
BENCHMARK(BM_PickAgentPackageVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
