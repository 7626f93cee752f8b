/*
 * Exercises the registry through the shared default scheme, through schemes filled by builders,
 * and through single conflicting registrations, then checks the spelling rules for guessed
 * resource names. Tests that add or refuse kinds use their own schemes, which leaves the shared
 * one unchanged for the others.
 */
#include "platform/kube/scheme.h"

#include <gtest/gtest.h>

#include "platform/base/status.h"

namespace kube {
namespace {

TEST(Scheme, MapsKindsAndResourcesBothWays) {
  auto s = DefaultScheme();
  struct Case {
    GroupVersionKind gvk;
    std::string resource;
    bool namespaced;
  } cases[] = {
      {{"", "v1", "Secret"}, "secrets", true},
      {{"", "v1", "Namespace"}, "namespaces", false},
      {{"", "v1", "Endpoints"}, "endpoints", true},
      {{"batch", "v1", "Job"}, "jobs", true},
      {{"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding"}, "clusterrolebindings", false},
      {{"coordination.k8s.io", "v1", "Lease"}, "leases", true},
      {{"networking.k8s.io", "v1", "Ingress"}, "ingresses", true},
  };
  // Each case goes from kind to resource, from list kind to the same resource, and back from
  // resource to kind, so an error in either map shows up here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gvk.String());
    auto k = s->ByKind(c.gvk);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->resource, c.resource);
    EXPECT_EQ(k->namespaced, c.namespaced);
    auto list = c.gvk;
    list.kind += "List";
    EXPECT_EQ(s->ByKind(list)->resource, c.resource);
    auto back = s->ByResource({c.gvk.group, c.gvk.version, c.resource});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->gvk, c.gvk);
  }
  // The default scheme holds the built-in groups alone. A test in this process that added Cluster
  // API kinds to it would make this check depend on test order.
  EXPECT_FALSE(s->ByKind({"cluster.x-k8s.io", "v1beta1", "Cluster"}).has_value());
}

TEST(Scheme, BuildersApplyInOrderAndStopAtTheFirstError) {
  std::vector<std::string> ran;
  // Builds a registration function that records its name and returns a preset status. The name and
  // result are captured by value because the returned lambda outlives this call; ran is captured
  // by reference so that the test sees the changes.
  auto step = [&](std::string name, absl::Status result) -> AddToSchemeFunc {
    return [&ran, name, result](Scheme&) {
      ran.push_back(name);
      return result;
    };
  };
  SchemeBuilder builder{AddClusterApiV1beta1, AddClusterApiV1beta2, step("a", absl::OkStatus()),
                        step("b", base::Error("boom")), step("c", absl::OkStatus())};
  Scheme s;
  absl::Status st = builder.AddToScheme(s);
  EXPECT_EQ(base::Message(st), "boom");
  // "c" is absent because the error from "b" ended the run.
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  // Kinds registered before the error are still there, in the order their functions ran.
  EXPECT_EQ(s.VersionsOf("cluster.x-k8s.io", "Cluster"), (std::vector<std::string>{"v1beta1", "v1beta2"}));

  auto failed = NewScheme({AddCoreV1, step("d", base::Error("bad kind"))});
  EXPECT_EQ(base::Message(failed.status()), "failed to add scheme: bad kind");

  auto carvel = NewScheme({AddCoreV1, AddBatchV1, AddRbacV1, AddPackagingV1alpha1, AddDataPackagingV1alpha1});
  ASSERT_TRUE(carvel.ok());
  EXPECT_EQ((*carvel)->ByKind({"packaging.carvel.dev", "v1alpha1", "PackageRepository"})->resource,
            "packagerepositories");
  EXPECT_EQ((*carvel)->ByKind({"packaging.carvel.dev", "v1alpha1", "PackageInstall"})->resource, "packageinstalls");
  EXPECT_EQ((*carvel)->ByKind({"data.packaging.carvel.dev", "v1alpha1", "Package"})->resource, "packages");
  // Applying the same registration twice is harmless.
  EXPECT_TRUE(AddCoreV1(**carvel).ok());
}

TEST(Scheme, BuiltinTableIsConsistent) {
  // DefaultScheme ends the process if this ever fails: the table is compiled in.
  Scheme s;
  ASSERT_TRUE(AddBuiltinKinds(s).ok());
  EXPECT_TRUE(AddBuiltinKinds(s).ok()) << "registering the same table again is harmless";
}

TEST(Scheme, RefusesConflictingRegistrations) {
  Scheme s;
  ASSERT_TRUE(s.AddKind({{"x.io", "v1", "Widget"}, "widgets", true}).ok());
  // Same kind and resource but a different scope, which counts as a conflict just as a different
  // resource would.
  EXPECT_FALSE(s.AddKind({{"x.io", "v1", "Widget"}, "widgets", false}).ok());
  // A new kind claiming a resource that Widget already owns.
  EXPECT_FALSE(s.AddKind({{"x.io", "v1", "Gadget"}, "widgets", true}).ok());
  EXPECT_FALSE(s.AddKind({{"x.io", "v1", ""}, "things", true}).ok());
}

// Covers each branch: consonant and vowel before "y", endings that take "es", the "endpoints"
// exception and the plain "s".
TEST(GuessResourceForKind, PluralisesLikeTheApiServer) {
  std::pair<const char*, const char*> cases[] = {{"Cluster", "clusters"}, {"Policy", "policies"},
                                                  {"Gateway", "gateways"}, {"Ingress", "ingresses"},
                                                  {"Endpoints", "endpoints"}, {"Box", "boxes"}};
  for (auto [kind, want] : cases) EXPECT_EQ(GuessResourceForKind(kind), want) << kind;
}

}  // namespace
}  // namespace kube
