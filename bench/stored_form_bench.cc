// What a cache read costs: an object rebuilt from the store's form against the same object
// parsed from its JSON text, for a Cluster and a kubeconfig Secret; the counters give the bytes
// each form takes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "platform/net/encoding.h"
#include "platform/runtime/stored_form.h"

namespace {

using json = nlohmann::json;

json Cluster() {
  // In nlohmann's brace syntax a list of pairs that each begin with a string becomes an object,
  // and other lists become arrays; json::array below states the array outright.
  return {{"apiVersion", "cluster.x-k8s.io/v1beta1"},
          {"kind", "Cluster"},
          {"metadata",
           {{"name", "cluster-42"},
            {"namespace", "ns-17"},
            {"uid", "0b7f2a8e-5c1d-4e2f-9a3b-1c2d3e4f5a6b"},
            {"resourceVersion", "123456"},
            {"labels", {{"tier", "gold"}, {"cluster.x-k8s.io/cluster-name", "cluster-42"}}},
            {"creationTimestamp", "2026-12-15T10:00:00Z"},
            {"finalizers", {"cluster.cluster.x-k8s.io"}}}},
          {"spec", {{"controlPlaneEndpoint", {{"host", "10.0.0.1"}, {"port", 6443}}}}},
          {"status",
           {{"phase", "Provisioned"},
            {"controlPlaneReady", true},
            {"conditions",
             json::array({{{"type", "Ready"}, {"status", "True"}, {"lastTransitionTime", "2026-12-15T10:00:00Z"}},
                          {{"type", "ControlPlaneReady"}, {"status", "True"},
                           {"lastTransitionTime", "2026-12-15T10:00:00Z"}}})}}}};
}

// A kubeconfig of ~5 KB whose certificate data is random, as real key material is.
json KubeconfigSecret() {
  // The fixed seed gives the same bytes on each call, so the text and stored-form benchmarks work
  // on an identical Secret.
  std::mt19937 rng(7);
  std::string der(2400, '\0');
  for (char& c : der) c = static_cast<char>(rng());
  // The certificate data is encoded twice: 2400 bytes become 3200 characters, then 4268. With the
  // token's 800 and the surrounding text this makes about 5.2 KB, which the encoding of the
  // Secret's value below turns into about 7 KB.
  std::string kubeconfig = "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: https://10.0.0.1:6443\n"
                           "    certificate-authority-data: " + net::Base64Encode(net::Base64Encode(der)) +
                           "\nusers:\n- name: u\n  user:\n    token: " + net::Base64Encode(der.substr(0, 600)) + "\n";
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"type", "cluster.x-k8s.io/secret"},
          {"metadata", {{"name", "cluster-42-kubeconfig"}, {"namespace", "ns-17"}, {"resourceVersion", "99"}}},
          {"data", {{"value", net::Base64Encode(kubeconfig)}}}};
}

// Both forms are prepared before the loop, so only the rebuilding is timed. The object is
// destroyed at the end of each iteration, so freeing its tree counts as part of the read.
void Read(benchmark::State& state, const json& object, bool stored_form) {
  std::string text = object.dump();
  std::string stored = runtime::EncodeStored(object);
  for (auto _ : state) {
    json read = stored_form ? runtime::DecodeStored(stored) : json::parse(text);
    benchmark::DoNotOptimize(read);
  }
  // This is the size of the serialized input, not the memory the rebuilt object occupies.
  state.counters["bytes"] = static_cast<double>(stored_form ? stored.size() : text.size());
}

// The library may call a benchmark several times while it settles on an iteration count; the
// object is built anew on each call, outside the timed loop.
void BM_ClusterFromText(benchmark::State& state) { Read(state, Cluster(), false); }
void BM_ClusterFromStoredForm(benchmark::State& state) { Read(state, Cluster(), true); }
void BM_KubeconfigSecretFromText(benchmark::State& state) { Read(state, KubeconfigSecret(), false); }
void BM_KubeconfigSecretFromStoredForm(benchmark::State& state) { Read(state, KubeconfigSecret(), true); }
BENCHMARK(BM_ClusterFromText);
BENCHMARK(BM_ClusterFromStoredForm);
BENCHMARK(BM_KubeconfigSecretFromText);
BENCHMARK(BM_KubeconfigSecretFromStoredForm);

// The write side of the same trade: what it costs to produce the stored form that the reads above
// start from.
void BM_EncodeKubeconfigSecret(benchmark::State& state) {
  json secret = KubeconfigSecret();
  for (auto _ : state) benchmark::DoNotOptimize(runtime::EncodeStored(secret));
}
BENCHMARK(BM_EncodeKubeconfigSecret);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
