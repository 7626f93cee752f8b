/*
 * Pins the JSON form of these kinds, the independence of their copies and their registration in a
 * scheme. The encoding tests build values in memory and compare the result with literal JSON, so a
 * renamed key, a dropped empty record or an extra zero field shows up as a difference. The
 * decoding test runs the other way, from JSON through FromJson, back through the encoder and in
 * again, then tries input that must be refused. No test leaves state behind for another, so their
 * order does not matter.
 */
#include "extensions/pkg/apis/clusters/v1alpha1/types.h"

#include <gtest/gtest.h>

namespace clustersv1alpha1 {
namespace {

using json = nlohmann::json;

// Only the identity and the phase are set, so the rest of the expected text is what the encoder
// writes for untouched members. That includes the null creationTimestamp, which nothing here puts
// into the metadata.
TEST(AgentJsonTest, EmptyMembersFollowTheFieldRules) {
  Agent a;
  a.apiVersion = kApiVersion;
  a.kind = kAgentKind;
  a.SetName("cluster-agent");
  a.SetNamespace("zandor-system-kelmar");
  a.Status.Status = ResourceStatus::kAttachComplete;
  // Records are written even when empty, quantities as "0", optional records and zero
  // numbers left out, and the phase as a bare number.
  json want = json::parse(R"({
    "apiVersion": "clusters.kelmar.pellion.com/v1alpha1", "kind": "Agent",
    "metadata": {"creationTimestamp": null, "name": "cluster-agent", "namespace": "zandor-system-kelmar"},
    "spec": {},
    "status": {
      "status": 10,
      "metadata": {
        "kubernetesProvider": {},
        "clusterCPU": {"requests": "0", "allocatable": "0", "allocatedPercentage": "0", "units": "", "capacity": "0"},
        "clusterMemory": {"requests": "0", "allocatable": "0", "allocatedPercentage": "0", "units": "", "capacity": "0"}},
      "clusterHealth": {"schedulerHealth": {"name": ""}, "controllerManagerHealth": {"name": ""}}}})");
  // Objects compare by key and value, so the order of keys in the literal does not matter.
  EXPECT_EQ(json(a), want) << json(a).dump();
}

// Each row holds JSON that is already encoded, so values of different types fit in one table.
TEST(AgentJsonTest, FieldCases) {
  struct Case {
    const char* name;
    json got;
    json want;
  };
  AgentSpec detach;
  detach.Detach = true;
  DeploymentStrategy strategy;
  strategy.Type = "rolling";
  strategy.RollbackMonitorPeriod = 30;
  ExtensionStatus ext_status;
  ext_status.Version = "1.2.0";
  ext_status.ApplicationStatus.Version = "1.2.0";
  ApplicationCondition cond;
  cond.Type = "Ready";
  cond.Status = "True";
  ext_status.ApplicationStatus.Conditions.push_back(cond);
  // A copy, and the earlier push_back copied too, so the time and reason set below do not reach
  // the condition inside ext_status.
  ApplicationCondition timed = cond;
  // Midnight of 5 March 2026 plus 14 hours, which the table expects as 2026-03-05T14:00:00Z.
  timed.LastTransitionTime.value = std::chrono::sys_days(std::chrono::year(2026) / 3 / 5) + std::chrono::hours(14);
  timed.Reason = "Installed";
  ClusterMetadata md;
  // Present but all zero: being set decides whether the key is written, not the contents.
  md.LastUpdate = AgentTimestamp{};
  md.CPU.Requested.text = "250m";
  md.PodCount = 7;
  // Encoded once; the rows below pick single members out of it. A lookup on a const json cannot
  // add a missing key, so the keys named there must exist.
  const json md_json = md;

  const Case cases[] = {
      {"spec with only detach", detach, json{{"detach", true}}},
      {"spec with detach false", AgentSpec{}, json::object()},
      {"rollback period under its wire key", strategy, json{{"type", "rolling"}, {"overlapTimePeriod", 30}}},
      {"application status nested, not merged", ext_status,
       json::parse(R"({"version": "1.2.0", "applicationStatus": {"version": "1.2.0",
                       "conditions": [{"type": "Ready", "status": "True", "lastTransitionTime": null}]}})")},
      {"condition time as RFC 3339", timed,
       json::parse(R"({"type": "Ready", "status": "True", "lastTransitionTime": "2026-03-05T14:00:00Z",
                       "reason": "Installed"})")},
      {"zero timestamp present is written whole", md_json["lastUpdate"], json{{"seconds", 0}, {"nanos", 0}}},
      {"quantity text kept", md_json["clusterCPU"]["requests"], "250m"},
      {"counts", md_json["podCount"], 7},
      {"owner is metadata only", ExtensionResourceOwner{},
       json::parse(R"({"metadata": {"creationTimestamp": null}, "spec": {}, "status": {}})")},
      {"list metadata", AgentList{}, json::parse(R"({"metadata": {}, "items": []})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want) << c.got.dump();
  }
}

TEST(AgentJsonTest, RoundTripAndDecodeErrors) {
  json in = json::parse(R"({
    "apiVersion": "clusters.kelmar.pellion.com/v1alpha1", "kind": "Agent",
    "metadata": {"name": "cluster-agent", "namespace": "zandor-system-kelmar", "resourceVersion": "12",
                 "creationTimestamp": "2026-01-01T00:00:00Z"},
    "spec": {"detach": true, "extensions": ["policy"]},
    "status": {"status": 9, "deploymentLink": "https://x",
               "conditions": {"Ready": {"type": "Ready", "status": "False", "lastTransitionTime": "2026-01-02T03:04:05Z"}},
               "metadata": {"clusterMemory": {"requests": "1Gi", "allocatable": 2, "allocatedPercentage": "50",
                                              "units": "bytes", "capacity": "4Gi"}},
               "unknownKey": 1}})");
  auto a = FromJson<Agent>(in);
  // Must stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_EQ(a->GetName(), "cluster-agent");
  EXPECT_EQ(a->GetResourceVersion(), "12");
  EXPECT_TRUE(a->Spec.Detach);
  EXPECT_EQ(a->Status.Status, ResourceStatus::kReadyToAttach);
  // The input has the bare number 2 here, and the quantity keeps it as the text "2".
  EXPECT_EQ(a->Status.Metadata.Memory.Allocatable.text, "2");
  // Compared with the first decode and not with the input, which cannot come back unchanged:
  // unknownKey has no member to hold it.
  auto again = FromJson<Agent>(json(*a));
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(*again, *a);

  for (const char* bad : {R"({"spec": {"detach": "yes"}})", R"({"status": {"status": "READY"}})", R"({"metadata": []})",
                          R"({"status": {"conditions": {"x": {"lastTransitionTime": "yesterday"}}}})", R"([])"}) {
    SCOPED_TRACE(bad);
    // All five texts are valid JSON, so parse succeeds and the failure has to come from FromJson.
    // They cover a text for a bool, a text for a phase number, a list for metadata, an unreadable
    // time and a list for the whole object.
    EXPECT_FALSE(FromJson<Agent>(json::parse(bad)).ok());
  }
}

TEST(AgentDeepCopyTest, SharesNothing) {
  AgentStatus s;
  ApplicationCondition c;
  c.Type = "Ready";
  s.Conditions["Ready"] = c;
  s.Extensions = {"a"};
  s.Metadata.LastUpdate = AgentTimestamp{5, 6};
  s.ClusterHealth.ETCDHealth.push_back(ComponentHealth{"etcd-0", {}, ""});
  AgentStatus copy = s.DeepCopy();
  // Changes an existing entry, while the next line adds one: the first would expose a shared
  // entry, the second a shared map.
  copy.Conditions["Ready"].Status = "True";
  copy.Conditions["Other"] = c;
  copy.Extensions.push_back("b");
  copy.Metadata.LastUpdate->Seconds = 99;
  copy.ClusterHealth.ETCDHealth[0].Name = "changed";
  EXPECT_EQ(s.Conditions.size(), 1u);
  // Relies on the size check above, since operator[] would quietly insert a missing entry.
  EXPECT_EQ(s.Conditions["Ready"].Status, "");
  EXPECT_EQ(s.Extensions.size(), 1u);
  EXPECT_EQ(s.Metadata.LastUpdate->Seconds, 5);
  EXPECT_EQ(s.ClusterHealth.ETCDHealth[0].Name, "etcd-0");

  Agent a;
  a.SetLabels({{"k", "v"}});
  kube::Object generic = a.DeepCopyObject();
  generic["metadata"]["labels"]["k"] = "changed";
  EXPECT_EQ(a.GetLabels().at("k"), "v");
  // Neither apiVersion nor kind was set on the Agent, so both values come from DeepCopyObject.
  EXPECT_EQ(generic["apiVersion"], kApiVersion);
  EXPECT_EQ(generic["kind"], "Agent");
}

TEST(SchemeTest, RegistersTheThreeKindsInOrder) {
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).ok());
  ASSERT_TRUE(AddToScheme(scheme).ok()) << "registering twice is harmless";
  auto kinds = scheme.AllKinds();
  // Still three after two registrations. The list kinds are not counted here, though the scheme
  // recognizes them, as the last check shows for ExtensionList.
  ASSERT_EQ(kinds.size(), 3u);
  const char* want[][2] = {{"Agent", "agents"}, {"Extension", "extensions"},
                           {"ExtensionResourceOwner", "extensionresourceowners"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(kinds[i].gvk, (kube::GroupVersionKind{kGroup, kVersion, want[i][0]}));
    EXPECT_EQ(kinds[i].resource, want[i][1]);
    EXPECT_TRUE(kinds[i].namespaced);
  }
  EXPECT_TRUE(scheme.Recognizes({kGroup, kVersion, "ExtensionList"}));
}

}  // namespace
}  // namespace clustersv1alpha1
