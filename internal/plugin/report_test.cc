// The plugin's judgement and reports on hand-made fleets: no cluster, no clock.
#include "internal/plugin/report.h"
#include "internal/plugin/service_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/clients/clusterservice/model.h"
#include "platform/base/status.h"

namespace plugin {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

std::chrono::system_clock::time_point At(const char* rfc3339) { return *clusterservice::ParseTime(rfc3339)->value; }

json ConfigMap(json data, std::string name = "auto-attach-config", std::string ns = "auto-attach") {
  json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}, {"data", data}};
  if (!ns.empty()) cm["metadata"]["namespace"] = ns;
  return cm;
}

// team-a/web, team-a/db, team-b/api ready in labelled namespaces; lab/x in a namespace without
// labels; team-b/new not ready; team-b/skip skipped; team-b/gone being deleted.
Fleet SampleFleet(json data = {{"hostname", "svc.example"}}) {
  Fleet f;
  f.clusterApiVersion = "v1beta2";
  f.clusters = {{"lab", "x", true, false, false},          {"team-a", "db", true, false, false},
                {"team-a", "web", true, false, false},     {"team-b", "api", true, false, false},
                {"team-b", "gone", true, true, false},     {"team-b", "new", false, false, false},
                {"team-b", "skip", true, false, true}};
  f.namespaces = {{"lab", {}}, {"team-a", {"o1", "p1"}}, {"team-b", {"o1", "p2"}}};
  f.configMap = ConfigMap(data);
  return f;
}

TEST(JudgeTest, InTheControllersOrder) {
  const autoattachctx::AutoAttachFilter all;
  const autoattachctx::AutoAttachFilter onlyA{{{"team-a", ""}}, {}};
  const autoattachctx::AutoAttachFilter notWeb{{}, {{"team-a", "web"}}};
  const NamespaceFacts labelled{"o", "p"}, orgOnly{"o", std::nullopt};
  struct Case {
    const char* name;
    ClusterFacts cluster;
    const NamespaceFacts* ns;
    const autoattachctx::AutoAttachFilter* filter;
    std::string want;  // "" eligible
  };
  const Case cases[] = {
      {"eligible", {"team-a", "web", true}, &labelled, &all, ""},
      {"no configuration comes first", {"team-a", "web", false}, nullptr, nullptr, "configuration incomplete"},
      {"namespace unknown", {"team-a", "web", true}, nullptr, &all, "namespace without organisation/project labels"},
      {"project label missing", {"team-a", "web", true}, &orgOnly, &all, "namespace without organisation/project labels"},
      {"deleting before readiness", {"team-a", "web", false, true}, &labelled, &all, "being deleted"},
      {"not ready", {"team-a", "web", false}, &labelled, &all, "not ready"},
      {"skip label before the filter", {"team-a", "web", true, false, true}, &labelled, &notWeb, "skip label"},
      {"excluded", {"team-a", "web", true}, &labelled, &notWeb, "excluded"},
      {"not included", {"team-b", "api", true}, &labelled, &onlyA, "not included"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Eligibility e = Judge(c.cluster, c.ns, c.filter);
    EXPECT_EQ(e.eligible, c.want.empty());
    EXPECT_EQ(e.why, c.want);
  }
}

TEST(PlanTest, RefusesWhatTheConfigurationPassWouldRefuse) {
  struct Case {
    const char* name;
    json manifest;
    std::string want;
  };
  const Case cases[] = {
      {"not a ConfigMap", {{"apiVersion", "v1"}, {"kind", "Secret"}}, "the manifest is not a v1 ConfigMap"},
      {"another name", ConfigMap({{"hostname", "svc.example"}}, "other"),
       R"(the ConfigMap is named "other"; the controller reads "auto-attach-config")"},
      {"another namespace", ConfigMap({{"hostname", "svc.example"}}, "auto-attach-config", "kube-system"),
       R"(the ConfigMap is in namespace "kube-system"; the controller reads namespace "auto-attach")"},
      {"missing hostname", ConfigMap({{"inclusions", "- namespace: a\n"}}), "missing hostname"},
      {"hostname with a port", ConfigMap({{"hostname", "svc.example:8443"}}),
       "invalid hostname: a port is not allowed, the service is always reached on port 443"},
      {"inclusions not a list", ConfigMap({{"hostname", "svc.example"}, {"inclusions", "namespace: a"}}),
       "failed to unmarshal inclusions from config map: "},
      {"exclusions not YAML", ConfigMap({{"hostname", "svc.example"}, {"exclusions", "- [unclosed"}}),
       "failed to unmarshal exclusions from config map: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = BuildPlan(SampleFleet(), c.manifest, "auto-attach");
    ASSERT_FALSE(plan.ok());
    // A YAML error's own text follows the prefix.
    if (c.want.back() == ' ') {
      EXPECT_THAT(std::string(base::Message(plan.status())), ::testing::StartsWith(c.want));
    } else {
      EXPECT_EQ(base::Message(plan.status()), c.want);
    }
  }
  // A manifest without a namespace is taken for the controller's.
  EXPECT_TRUE(BuildPlan(SampleFleet(), ConfigMap({{"hostname", "svc.example"}}, "auto-attach-config", ""), "auto-attach").ok());
}

TEST(PlanTest, ComparesEveryClusterNowAndAfter) {
  struct Case {
    const char* name;
    json now;    // the ConfigMap's data in the cluster
    json after;  // the manifest's data
    std::string summary;
    int exit;
  };
  const Case cases[] = {
      {"same filter", {{"hostname", "svc.example"}}, {{"hostname", "other.example"}}, "No cluster would change.\n", 0},
      {"an exclusion detaches gracefully",
       {{"hostname", "svc.example"}},
       {{"hostname", "svc.example"}, {"exclusions", "- namespace: team-a\n"}},
       "2 clusters would be detached: team-a/db, team-a/web\n", 2},
      {"an inclusion replaces the exclusions",
       {{"hostname", "svc.example"}, {"exclusions", "- namespace: team-a\n"}},
       {{"hostname", "svc.example"}, {"inclusions", "- namespace: team-a\n  clusterName: web\n"}},
       "1 cluster would be detached: team-b/api\n1 cluster would be attached: team-a/web\n", 2},
      {"a configuration that fails today attaches every eligible cluster",
       {{"hostname", ""}},
       {{"hostname", "svc.example"}},
       "3 clusters would be attached: team-a/db, team-a/web, team-b/api\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = BuildPlan(SampleFleet(c.now), ConfigMap(c.after), "auto-attach");
    ASSERT_TRUE(plan.ok()) << plan.status();
    EXPECT_EQ(PlanSummary(*plan), c.summary);
    EXPECT_EQ(PlanExitCode(*plan), c.exit);
  }

  auto plan = BuildPlan(SampleFleet(), ConfigMap({{"hostname", "svc.example"}, {"exclusions", "- namespace: team-a\n"}}),
                        "auto-attach");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(RenderPlan(*plan, Format::kTable),
            "Configuration now: complete\n"
            "\n"
            "NAMESPACE   NAME   NOW                                                            AFTER                                                          CHANGE\n"
            "lab         x      not eligible (namespace without organisation/project labels)   not eligible (namespace without organisation/project labels)   unchanged\n"
            "team-a      db     eligible                                                       not eligible (excluded)                                        would detach gracefully\n"
            "team-a      web    eligible                                                       not eligible (excluded)                                        would detach gracefully\n"
            "team-b      api    eligible                                                       eligible                                                       unchanged\n"
            "team-b      gone   not eligible (being deleted)                                   not eligible (being deleted)                                   unchanged\n"
            "team-b      new    not eligible (not ready)                                       not eligible (not ready)                                       unchanged\n"
            "team-b      skip   not eligible (skip label)                                      not eligible (skip label)                                      unchanged\n"
            "\n"
            "2 clusters would be detached: team-a/db, team-a/web\n");
  json doc = json::parse(RenderPlan(*plan, Format::kJson));
  EXPECT_EQ(doc["detach"], 2);
  EXPECT_EQ(doc["clusters"][1]["change"], "detach");
  EXPECT_EQ(doc["clusters"][1]["after"]["why"], "excluded");
}

TEST(StatusTest, TableJsonAndYamlTellTheSameStory) {
  Fleet f = SampleFleet({{"hostname", "svc.example"}, {"exclusions", "- namespace: team-a\n  clusterName: db\n"}});
  f.lease = LeaseFacts{"manager-7d9_1a2b", "2026-12-18T10:00:00Z"};
  f.events[{"team-a", "web"}] = {"Normal", "Attached", "Attached to the management service: its agent reports READY",
                                 "2026-12-18T09:58:00Z"};
  f.events[{"team-a", "db"}] = {"Normal", "Detaching", "The cluster is not eligible for auto attach: detaching it\nfrom the management service",
                                "2026-12-16T10:00:00Z"};
  const auto now = At("2026-12-18T10:00:30Z");
  StatusReport report = BuildStatus(f);
  EXPECT_EQ(RenderStatus(report, Format::kTable, now, 0),
            "Lease holder: manager-7d9_1a2b (renewed 30s ago)\n"
            "Configuration: complete\n"
            "\n"
            "NAMESPACE   NAME   READY   ELIGIBLE                                             LAST EVENT   AGE   MESSAGE\n"
            "lab         x      True    no (namespace without organisation/project labels)   <none>\n"
            "team-a      db     True    no (excluded)                                        Detaching    2d    The cluster is not eligible for auto attach: detaching it from the management service\n"
            "team-a      web    True    yes                                                  Attached     2m    Attached to the management service: its agent reports READY\n"
            "team-b      api    True    yes                                                  <none>\n"
            "team-b      gone   True    no (being deleted)                                   <none>\n"
            "team-b      new    False   no (not ready)                                       <none>\n"
            "team-b      skip   True    no (skip label)                                      <none>\n");
  // A narrow terminal cuts the message, never the columns before it.
  std::string narrow = RenderStatus(report, Format::kTable, now, 130);
  EXPECT_THAT(narrow, HasSubstr("Attached     2m    Attached to the management s...\n"));

  json doc = json::parse(RenderStatus(report, Format::kJson, now, 0));
  EXPECT_EQ(doc["lease"]["holder"], "manager-7d9_1a2b");
  EXPECT_EQ(doc["configuration"], "complete");
  EXPECT_EQ(doc["clusters"].size(), 7u);
  EXPECT_EQ(doc["clusters"][1]["why"], "excluded");
  EXPECT_EQ(doc["clusters"][2]["lastEvent"]["reason"], "Attached");
  EXPECT_THAT(RenderStatus(report, Format::kYaml, now, 0), HasSubstr("configuration: complete"));

  // No lease, no ConfigMap: every Cluster waits on the configuration.
  f.lease.reset();
  f.configMap.reset();
  std::string bare = RenderStatus(BuildStatus(f), Format::kTable, now, 0);
  EXPECT_THAT(bare, HasSubstr("Lease holder: none (no replica holds the lease)\nConfiguration: incomplete: no ConfigMap\n"));
  EXPECT_THAT(bare, HasSubstr("no (configuration incomplete)"));
}

// --service adds the record's phase and health for eligible Clusters; a record the service could
// not give is an error on its row; a service that could not be asked at all is said once, above.
TEST(StatusTest, ServiceRecordsAddTwoColumnsOrSayWhyNot) {
  Fleet f = SampleFleet();
  const auto now = At("2026-12-18T10:00:30Z");
  StatusReport report = BuildStatus(f);
  report.serviceError = "";
  for (auto& r : report.rows) {
    if (r.cluster.name == "web") r.service = ServiceView{"READY", "HEALTHY", ""};
    if (r.cluster.name == "db") r.service = ServiceView{"", "", "rpc error: code = Unavailable"};
    if (r.cluster.name == "api") r.service = ServiceView{};  // no record
  }
  std::string table = RenderStatus(report, Format::kTable, now, 0);
  EXPECT_THAT(table, HasSubstr("ELIGIBLE                                             PHASE     HEALTH    LAST EVENT"));
  EXPECT_THAT(table, HasSubstr("team-a      web    True    yes                                                  READY     HEALTHY   <none>"));
  EXPECT_THAT(table, HasSubstr("team-a      db     True    yes                                                  <error>             <none>"));
  EXPECT_THAT(table, HasSubstr("team-b      api    True    yes                                                  <none>    <none>    <none>"));
  json doc = json::parse(RenderStatus(report, Format::kJson, now, 0));
  EXPECT_EQ(doc["clusters"][1]["service"]["error"], "rpc error: code = Unavailable");
  EXPECT_EQ(doc["clusters"][2]["service"]["phase"], "READY");

  report.serviceError = "read the controller's Secret: secrets \"auto-attach-secret\" is forbidden";
  for (auto& r : report.rows) r.service.reset();
  table = RenderStatus(report, Format::kTable, now, 0);
  EXPECT_THAT(table, HasSubstr("Configuration: complete\nService records: not shown: read the controller's Secret: "));
  EXPECT_THAT(table, Not(HasSubstr("PHASE")));
  EXPECT_THAT(RenderStatus(report, Format::kJson, now, 0), HasSubstr(R"("serviceError": "read the controller's Secret)"));
}

// A record's error can carry the service's reply body (up to the client's reply cap): a row keeps
// its start and its length, cut between characters.
TEST(StatusTest, ServiceErrorsAreKeptShort) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      {"rpc error: code = Unavailable", "rpc error: code = Unavailable"},
      {std::string(kMaxServiceErrorBytes, 'x'), std::string(kMaxServiceErrorBytes, 'x')},
      {std::string(1 << 20, 'x'), std::string(kMaxServiceErrorBytes, 'x') + "... [truncated, 1048576 bytes]"},
      {std::string(kMaxServiceErrorBytes - 1, 'x') + euro + "tail",
       std::string(kMaxServiceErrorBytes - 1, 'x') + "... [truncated, " +
           std::to_string(kMaxServiceErrorBytes + 6) + " bytes]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceErrorText(c.message), c.want) << c.message.substr(0, 40);
}

// Whoever may write an Event or the Lease must not reach the reader's terminal: escape sequences
// (C0 ESC, C1 CSI, DEL) are shown as '?', line breaks as spaces, every other character as it is.
TEST(StatusTest, WhatOthersWroteCannotControlTheTerminal) {
  Fleet f = SampleFleet();
  f.lease = LeaseFacts{"evil\x1b]0;owned\x07", "2026-12-18T10:00:00Z"};
  f.events[{"team-a", "web"}] = {"Normal", "Attached\x1b[2J", "clear\x1b[31mred\xc2\x9b" "0m\x7f" "done \xc3\xa9t\xc3\xa9\nnext",
                                 "2026-12-18T09:58:00Z"};
  std::string out = RenderStatus(BuildStatus(f), Format::kTable, At("2026-12-18T10:00:30Z"), 0);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(out.find('\x7f'), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_THAT(out, HasSubstr("Lease holder: evil?]0;owned? (renewed 30s ago)"));
  EXPECT_THAT(out, HasSubstr("Attached?[2J"));
  EXPECT_THAT(out, HasSubstr("clear?[31mred?0m?done \xc3\xa9t\xc3\xa9 next\n"));
}

}  // namespace
}  // namespace plugin
