// The simulated agent and kapp-controller against the real emulator and service simulator: records
// made over the service's REST API, objects written to the workload clusters as the controller
// writes them, ingest events sent over gRPC.
#include "sim/agent/agents.h"

#include <grpcpp/grpcpp.h>

#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/v1alpha1/ingest/ingest.grpc.pb.h"
#include "platform/base/context.h"
#include "platform/base/status.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/object.h"
#include "platform/kube/yaml.h"
#include "platform/net/encoding.h"
#include "platform/net/http_client.h"
#include "platform/net/url.h"
#include "sim/service/agent_manifest.h"
#include "sim/service/ingest.h"
#include "sim/service/service.h"
#include "test/util/wait.h"

namespace simagent {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using Millis = std::chrono::milliseconds;
namespace ingestpb = ::kelmar::agent::v1alpha1::ingest;

// Has to be the namespace that the agent code reads its Job and Agent from; objects written
// anywhere else would go unnoticed.
constexpr char kNs[] = "zandor-system-kelmar";
constexpr char kCarvel[] = "packaging.carvel.dev/v1alpha1";

// Polls `done` until it holds or 10 s pass.
bool WaitFor(const std::function<bool()>& done) { return testutil::WaitUntil(done, std::chrono::seconds(10)); }

// An absent path reads as "", so a comparison with "" holds for a missing field as well as for an
// empty one.
std::string Str(const json& o, std::initializer_list<std::string_view> path) {
  return kube::NestedString(o, path).value_or("");
}

// Keeps the order of the conditions and leaves none out, so comparing the whole string also proves
// that no other condition is present: "Complete=True;" fails to match once a second condition is
// added.
std::string ConditionTypes(const json& o) {
  std::string out;
  for (const auto& c : kube::GetConditions(o)) out += c.type + "=" + c.status + ";";
  return out;
}

// Fixture that runs the emulator with two workload clusters, the service, its ingest endpoint and
// the agents together. Tests act through REST, gRPC or the cluster store and then mostly poll,
// because the agents do their steps on a thread of their own.
class AgentsTest : public ::testing::Test {
 protected:
  // The world and the service are started before the agents, which borrow both. The HTTP client
  // comes last because it needs the certificate of the running service.
  void SetUp() override {
    sim::WorldOptions wo;
    wo.workload_clusters = 2;
    wo.capi_version = "none";
    world_ = *sim::World::Start(wo);
    simservice::Options so;
    so.port = 0;
    so.detach_delay = Millis(50);
    service_ = *simservice::Service::Start(so);
    ingest_ = *simservice::StartIngestBehind(*service_);
    Options ao;
    // With no delay the agent takes each step at once. Tests that have to see a state in between
    // set a longer delay, through SetAgentSettings for one record or delayMs for one cluster.
    ao.agent_delay = Millis(0);
    // Short, so that tests waiting for a heartbeat timestamp to move need only a few tens of
    // milliseconds.
    ao.heartbeat_interval = Millis(20);
    agents_ = Agents::Start(*world_, service_.get(), ao);
    // The client is given the service's own CA as its roots, which lets it verify the https
    // endpoints that the helpers below call.
    auto roots = std::make_shared<net::CertPool>();
    roots->AppendCertsFromPem(service_->CA().cert_pem);
    net::TlsConfig tls;
    tls.roots = roots;
    http_ = std::make_unique<net::Client>(*net::Transport::New(net::TransportOptions{tls}));
  }

  // Valid indexes are 0 and 1, from workload_clusters = 2 in SetUp.
  sim::ApiServerCluster& Wc(int i) { return world_->Workload(i); }

  // ---- the service, as the controller's clients call it ----

  std::pair<int, json> Call(const std::string& method, const std::string& path, const std::string& body,
                            const std::string& token, const std::string& content_type = "application/json") {
    auto req = net::Request::New(method, "https://" + service_->Host() + path, body);
    EXPECT_TRUE(req.ok()) << req.status();
    // The token is sent as it is, without the "Bearer " prefix that SendAgentEvent puts in its
    // gRPC metadata. An empty token sends no Authorization header, as the first step of OrgToken
    // needs.
    if (!token.empty()) req->header.Set("Authorization", token);
    req->header.Set("Content-Type", content_type);
    auto r = http_->DoAndRead(base::Context::Background(), *std::move(req));
    EXPECT_TRUE(r.ok()) << r.status();
    // After a transport failure there is no response to read. Status 0 equals no HTTP status, so
    // the caller's own check fails too.
    if (!r.ok()) return {0, json()};
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // caller can still check the status code of such a reply.
    return {r->status_code, json::parse(r->body, nullptr, false)};
  }

  // Gets a token in two exchanges: the service's refresh token buys a provider access token, which
  // is then presented as a JWT bearer assertion for the organisation's token. The second request
  // is built by hand because Call cannot set the tenant header.
  std::string OrgToken(const std::string& org) {
    auto [st, provider] = Call("POST", "/oauth/provider/token",
                               "grant_type=refresh_token&refresh_token=" + net::QueryEscape(service_->RefreshToken()), "",
                               "application/x-www-form-urlencoded");
    EXPECT_EQ(st, 200);
    auto req = net::Request::New("POST", "https://" + service_->Host() + "/oidc/oauth2/token",
                                 "grant_type=" + net::QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                                     "&assertion=" + net::QueryEscape(provider.value("access_token", "")));
    req->header.Set("Content-Type", "application/x-www-form-urlencoded");
    // This header is the only place where the organisation enters the exchange, so it alone makes
    // a token for o1 differ from one for o2.
    req->header.Set("x-zandor-ambrel-tenant-context", org);
    auto r = http_->DoAndRead(base::Context::Background(), *std::move(req));
    EXPECT_TRUE(r.ok() && r->status_code == 200);
    return json::parse(r->body).value("access_token", "");
  }

  // A record as the controller creates it: no organisation in the body.
  json CreateRecord(const std::string& org, const std::string& ns, const std::string& name) {
    json body = {{"cluster",
                  {{"type", nullptr}, {"fullName", {{"name", name}, {"orgId", ""}, {"supervisorNamespace", ns}}},
                   {"meta", nullptr}, {"spec", {{"projectId", "p1"}, {"proxyName", ""}}}, {"status", nullptr}}}};
    auto [st, reply] = Call("POST", "/kelmar/v1alpha1/clusters", body.dump(), OrgToken(org));
    EXPECT_EQ(st, 200) << reply;
    return reply.value("cluster", json());
  }

  // Returns the HTTP status. Without force the record goes to DETACHING and waits for its agent;
  // with force it is removed without one. The names go into the URL unescaped, so they have to be
  // plain ones such as c1 and ns1.
  int DeleteRecord(const std::string& org, const std::string& ns, const std::string& name, bool force) {
    return Call("DELETE",
                "/kelmar/v1alpha1/clusters/" + name + "?force=" + (force ? "true" : "false") +
                    "&fullName.orgId=" + org + "&fullName.supervisorNamespace=" + ns,
                "", OrgToken(org))
        .first;
  }

  // The token belongs to the organisation it was issued for: a PackageInstall that pairs it with a
  // record of another organisation is refused, which InstallChecksWhatTheAgentNeeds relies on.
  std::string AgentToken(const std::string& org, const std::string& ns, const std::string& name) {
    json body = {{"org_id", org}, {"supervisor_namespace", ns}, {"cluster_name", name}};
    auto [st, reply] = Call("POST", "/kelmar/v1alpha1/auth/token", body.dump(), OrgToken(org));
    EXPECT_EQ(st, 200);
    return reply.value("token", "");
  }

  // A record that is gone reads as null here, so tests that wait for its removal ask RecordByUid
  // directly.
  json Record(const std::string& uid) { return service_->RecordByUid(uid).value_or(json()); }
  std::string PhaseOf(const std::string& uid) { return Str(Record(uid), {"status", "phase"}); }

  // An Agent change event on the ingest stream, as the controller sends it.
  void SendAgentEvent(const std::string& token, const std::string& uid, int agent_status) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = service_->CA().cert_pem;
    auto stub = ingestpb::Ingest::NewStub(grpc::CreateChannel(service_->Host(), grpc::SslCredentials(o)));
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + token);
    ingestpb::PutEventsResponse resp;
    auto stream = stub->PutEvents(&ctx, &resp);
    ingestpb::PutEventsRequest req;
    auto* e = req.mutable_event();
    // The uid ties the event to its record; AttachCompleteReceived is later asked about the same
    // uid.
    e->set_cluster_id(uid);
    e->set_event_type(ingestpb::MODIFIED);
    e->mutable_resource_type()->set_group(simservice::kAgentGroup);
    e->mutable_resource_type()->set_version("v1alpha1");
    e->mutable_resource_type()->set_resource("agents");
    e->set_object_json(json{{"apiVersion", simservice::kAgentApiVersion}, {"kind", "Agent"},
                            {"metadata", {{"name", "cluster-agent"}, {"namespace", kNs}}},
                            {"status", {{"status", agent_status}}}}
                           .dump());
    ASSERT_TRUE(stream->Write(req));
    // WritesDone closes the sending side so that the server can finish its reply, and Finish
    // blocks until the final status arrives. That lets the caller look for the event's effect
    // straight away instead of polling.
    stream->WritesDone();
    grpc::Status st = stream->Finish();
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  // What the controller's installer does with the manifest: every object annotated with the uid,
  // the bootstrapper Job last.
  void ApplyManifest(int wc, const json& record) {
    // The link comes from the record and is fetched without an Authorization header. An expired
    // link fails the status check below.
    std::string link = Str(record, {"status", "installerLink"});
    auto req = net::Request::New("GET", link);
    ASSERT_TRUE(req.ok()) << link;
    auto r = http_->DoAndRead(base::Context::Background(), *std::move(req));
    ASSERT_TRUE(r.ok() && r->status_code == 200);
    auto docs = kube::YamlToJsonDocuments(r->body);
    ASSERT_TRUE(docs.ok()) << docs.status();
    std::string uid = Str(record, {"meta", "uid"});
    std::vector<json> objects;
    json job;
    for (auto& d : *docs) {
      // The agent takes its uid from this annotation on the Job, not from the manifest's content,
      // so a test can name another uid by changing its copy of the record.
      kube::SetAnnotation(d, simservice::kAgentUidAnnotation, uid);
      // The Job is held back because it is what starts the agent. Created earlier, it could run
      // before the rest of the manifest is in place.
      if (kube::GetKind(d) == "Job") {
        job = d;
      } else {
        objects.push_back(d);
      }
    }
    objects.push_back(job);
    for (const auto& o : objects) {
      auto made = Wc(wc).Create(o);
      // On a second installation to the same cluster the Job is already there. Updating it puts
      // the new uid in its annotation, and because that differs from the uid the agent last
      // finished, the Job is acted on again.
      if (!made.ok() && kube::GetKind(o) == "Job") {
        ASSERT_TRUE(Wc(wc).Update(o).ok());
      } else if (!made.ok()) {
        // Other objects left by an earlier installation are kept as they are; a creation that
        // failed for another reason fails the test.
        ASSERT_EQ(base::GetKubeStatus(made.status())->reason, "AlreadyExists") << made.status();
      }
    }
  }

  // Members are destroyed in reverse order, so the agents end before the service and the world
  // they borrow. Keep agents_ declared after both.
  std::unique_ptr<sim::World> world_;
  std::unique_ptr<simservice::Service> service_;
  std::unique_ptr<simservice::IngestServer> ingest_;
  std::unique_ptr<Agents> agents_;
  std::unique_ptr<net::Client> http_;
};

TEST_F(AgentsTest, CreateAndReattachTakeTheOrganisationFromTheToken) {
  json rec = CreateRecord("o1", "ns1", "c1");
  EXPECT_EQ(Str(rec, {"fullName", "orgId"}), "o1");
  EXPECT_EQ(Str(*service_->GetRecord("o1", "ns1", "c1"), {"fullName", "orgId"}), "o1");

  // The body names o2 while the token belongs to o1; the service refuses the mismatch with 401
  // instead of choosing one of them.
  json other = {{"cluster", {{"fullName", {{"name", "c2"}, {"orgId", "o2"}, {"supervisorNamespace", "ns1"}}},
                             {"spec", {{"projectId", "p1"}}}}}};
  EXPECT_EQ(Call("POST", "/kelmar/v1alpha1/clusters", other.dump(), OrgToken("o1")).first, 401);

  json reattach = {{"type", nullptr}, {"fullName", {{"name", "c1"}, {"orgId", ""}, {"supervisorNamespace", "ns1"}}},
                   {"meta", nullptr}, {"spec", nullptr}, {"status", nullptr}};
  auto [st, reply] = Call("POST", "/kelmar/v1alpha1/clusters:reattach/c1", reattach.dump(), OrgToken("o1"));
  ASSERT_EQ(st, 200) << reply;
  EXPECT_EQ(Str(reply["cluster"], {"fullName", "orgId"}), "o1");
  // Reattaching gives the record a new uid, which is what cuts off an agent still running under
  // the old one.
  EXPECT_NE(Str(reply["cluster"], {"meta", "uid"}), Str(rec, {"meta", "uid"}));
}

TEST_F(AgentsTest, ExpiredLinkIsGoneFromThePendingRecord) {
  json rec = CreateRecord("o1", "ns1", "c1");
  // Copied before the expiry because the record shows no link afterwards; the last step fetches
  // this copy to see that the address itself has stopped working.
  std::string link = Str(rec, {"status", "installerLink"});
  ASSERT_FALSE(link.empty());
  service_->ExpireLinks();
  auto [st, reply] = Call("GET", "/kelmar/v1alpha1/clusters/c1?fullName.orgId=o1&fullName.supervisorNamespace=ns1", "",
                          OrgToken("o1"));
  ASSERT_EQ(st, 200);
  EXPECT_EQ(Str(reply["cluster"], {"status", "installerLink"}), "") << "how the controller sees an expired link";
  EXPECT_EQ(Str(reply["cluster"], {"status", "phase"}), "PENDING");
  auto req = net::Request::New("GET", link);
  EXPECT_EQ(http_->DoAndRead(base::Context::Background(), *std::move(req))->status_code, 404);
}

TEST_F(AgentsTest, ManifestAgentAttachesHeartbeatsAndDetachesGracefully) {
  // A step delay long enough to see ATTACH_COMPLETE between the install and READY.
  service_->SetAgentSettings("o1", "ns1", "c1", {false, Millis(150)});
  // Settings are looked up by organisation, namespace and name, not by uid, so they can be set
  // before the record exists.
  json rec = CreateRecord("o1", "ns1", "c1");
  std::string uid = Str(rec, {"meta", "uid"});
  ASSERT_EQ(PhaseOf(uid), "PENDING");
  ApplyManifest(0, rec);

  std::vector<std::string> phases;
  ASSERT_TRUE(WaitFor([&] {
    std::string p = PhaseOf(uid);
    // Adds a phase only when it differs from the last one seen, so polls that read PENDING,
    // PENDING, ATTACH_COMPLETE, READY leave three entries.
    if (phases.empty() || phases.back() != p) phases.push_back(p);
    return p == "READY";
  }));
  EXPECT_THAT(phases, ::testing::ElementsAre("PENDING", "ATTACH_COMPLETE", "READY"));
  json ready = Record(uid);
  EXPECT_EQ(Str(ready, {"status", "health"}), "HEALTHY");
  std::string beat = Str(ready, {"status", "healthDetails", "timestamp"});
  EXPECT_FALSE(beat.empty());
  EXPECT_TRUE(WaitFor([&] { return Str(Record(uid), {"status", "healthDetails", "timestamp"}) != beat; }))
      << "the heartbeat keeps moving";

  auto job = Wc(0).Get("batch/v1", "Job", kNs, "orvex-bootstrapper");
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(ConditionTypes(*job), "Complete=True;");
  EXPECT_TRUE(Wc(0).Get(simservice::kAgentApiVersion, "Agent", kNs, "cluster-agent").ok());
  EXPECT_FALSE(Wc(1).Get("v1", "Namespace", "", kNs).ok()) << "nothing on the other workload cluster";

  // Graceful delete: DETACHING, then the agent removes its namespace, then the record goes.
  EXPECT_EQ(DeleteRecord("o1", "ns1", "c1", false), 200);
  // The agent waits its 150 ms before it acts on DETACHING, which leaves time to read the phase
  // here.
  EXPECT_EQ(PhaseOf(uid), "DETACHING");
  ASSERT_TRUE(WaitFor([&] { return !service_->RecordByUid(uid); }));
  EXPECT_FALSE(Wc(0).Get("v1", "Namespace", "", kNs).ok()) << "the namespace went before the record";
}

TEST_F(AgentsTest, BootstrapperNamingNoRecordFails) {
  json rec = CreateRecord("o1", "ns1", "c1");
  // Changes only the test's copy. The installer link in it still works, so the manifest is fetched
  // as usual and then annotated with a uid that the service does not know.
  rec["meta"]["uid"] = "0000-no-such-record";
  ApplyManifest(1, rec);
  ASSERT_TRUE(WaitFor([&] {
    auto job = Wc(1).Get("batch/v1", "Job", kNs, "orvex-bootstrapper");
    return job.ok() && kube::IsConditionTrue(*job, "Failed");
  }));
  EXPECT_FALSE(Wc(1).Get(simservice::kAgentApiVersion, "Agent", kNs, "cluster-agent").ok());
  // The real record must stay untouched: the failed Job names another uid, so no phase is moved on
  // its behalf.
  EXPECT_EQ(Str(*service_->GetRecord("o1", "ns1", "c1"), {"status", "phase"}), "PENDING");
}

TEST_F(AgentsTest, ReattachStartsTheAgentOfTheNewUid) {
  json rec = CreateRecord("o1", "ns1", "c1");
  ApplyManifest(0, rec);
  ASSERT_TRUE(WaitFor([&] { return PhaseOf(Str(rec, {"meta", "uid"})) == "READY"; }));
  json reattach = {{"fullName", {{"name", "c1"}, {"orgId", "o1"}, {"supervisorNamespace", "ns1"}}}};
  auto [st, reply] = Call("POST", "/kelmar/v1alpha1/clusters:reattach/c1", reattach.dump(), OrgToken("o1"));
  ASSERT_EQ(st, 200);
  std::string fresh = Str(reply["cluster"], {"meta", "uid"});
  // Once the record has its new uid, the old one names no record, and the agent's next pass drops
  // the agent that was running under it.
  EXPECT_EQ(PhaseOf(fresh), "PENDING") << "the old agent does not speak for the new uid";
  // Same cluster as before, so this goes through the update of the existing Job in ApplyManifest.
  ApplyManifest(0, reply["cluster"]);
  EXPECT_TRUE(WaitFor([&] { return PhaseOf(fresh) == "READY"; }));
}

TEST_F(AgentsTest, UnresponsiveAgentStopsHeartbeatsAndNeverDetaches) {
  // Each record gets a workload cluster of its own because a cluster runs one agent at a time. The
  // live agent then serves as the clock for judging the quiet one.
  json quiet = CreateRecord("o1", "ns1", "quiet");
  json live = CreateRecord("o1", "ns1", "live");
  std::string q = Str(quiet, {"meta", "uid"}), l = Str(live, {"meta", "uid"});
  ApplyManifest(0, quiet);
  ApplyManifest(1, live);
  ASSERT_TRUE(WaitFor([&] { return PhaseOf(q) == "READY" && PhaseOf(l) == "READY"; }));

  // The first value makes the agent unresponsive; the second leaves its delay unset, so the
  // default from Options would apply.
  service_->SetAgentSettings("o1", "ns1", "quiet", {true, std::nullopt});
  EXPECT_EQ(DeleteRecord("o1", "ns1", "quiet", false), 200);
  std::string frozen = Str(Record(q), {"status", "healthDetails", "timestamp"});
  // Passes and heartbeats run in order on one thread: two heartbeats of the live agent after the
  // delete mean the quiet agent has had its turns too.
  for (int beats = 0; beats < 2; ++beats) {
    std::string before = Str(Record(l), {"status", "healthDetails", "timestamp"});
    ASSERT_TRUE(WaitFor([&] { return Str(Record(l), {"status", "healthDetails", "timestamp"}) != before; }));
  }
  EXPECT_EQ(PhaseOf(q), "DETACHING");
  EXPECT_EQ(Str(Record(q), {"status", "healthDetails", "timestamp"}), frozen);
  // Deleting the namespace is the first thing a detaching manifest agent does, so its presence
  // shows that the detach never began.
  EXPECT_TRUE(Wc(0).Get("v1", "Namespace", "", kNs).ok());

  // Only a forced delete ends it.
  EXPECT_EQ(DeleteRecord("o1", "ns1", "quiet", true), 200);
  // Read without polling: a forced delete removes the record within the call and does not involve
  // the agent.
  EXPECT_FALSE(service_->RecordByUid(q));
}

// ---- kapp-controller ----

class KappTest : public AgentsTest {
 protected:
  // These tests apply no manifest, so nothing else would create the namespace that the repository,
  // the Secret and the install are written to.
  void SetUp() override {
    AgentsTest::SetUp();
    ASSERT_TRUE(Wc(0).Create(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNs}}}}).ok());
  }

  // A client that goes through the API server with the cluster's kubeconfig, unlike Wc. The field
  // selector test needs it to have the filtering done on the server.
  kube::Client Client(int wc) {
    auto config = kube::RestConfigFromKubeconfigBytes(world_->WorkloadKubeconfig(wc));
    return *kube::Client::New(*config);
  }

  // Returns null when the object is not there, which is how the deletion tests recognise that a
  // finalizer has been released.
  json Get(const std::string& kind, const std::string& name) {
    auto o = Wc(0).Get(kCarvel, kind, kNs, name);
    return o.ok() ? *o : json();
  }

  // Creates the object, or replaces its spec as the controller does: an update of the version
  // read, read again after a conflict with kapp-controller's own writes.
  void Upsert(json obj) {
    // Each attempt reads the object afresh, so a conflict is retried against the newest version;
    // twenty conflicts in a row fail the test.
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto cur = Wc(0).Get(kube::GetApiVersion(obj), kube::GetKind(obj), kNs, kube::GetName(obj));
      absl::Status done;
      if (cur.ok()) {
        json next = *cur;
        // Only the spec and the annotations are replaced. The rest comes from the version read:
        // the finalizers that kapp-controller added, and the resourceVersion that makes the update
        // conflict if it wrote in between.
        next["spec"] = obj["spec"];
        next["metadata"]["annotations"] = obj["metadata"].value("annotations", json::object());
        done = Wc(0).Update(next).status();
      } else {
        done = Wc(0).Create(obj).status();
      }
      if (done.ok()) return;
      // Code 409 covers both a stale update and a create that lost to another writer. Other
      // errors, including ones that carry no Kubernetes status, stop the test at once.
      ASSERT_EQ(base::GetKubeStatus(done).value_or(base::KubeStatus{}).code, 409) << done;
    }
    FAIL() << "kept conflicting";
  }

  // The name is fixed, so a second call changes the URL of the same repository and causes a new
  // reconcile rather than adding another repository.
  void Repository(const std::string& url) {
    Upsert({{"apiVersion", kCarvel}, {"kind", "PackageRepository"}, {"metadata", {{"name", "qarn-agent-repo"}, {"namespace", kNs}}},
            {"spec", {{"fetch", {{"imgpkgBundle", {{"image", url}}}}}}}});
  }

  // The package-path manifest and install as the controller writes them.
  void Install(const std::string& version, const std::string& uid, const std::string& token, bool with_sa = true) {
    // The account is deleted when not wanted because an earlier call may have created it. Both
    // results are ignored, since the account may already be in the state asked for.
    if (with_sa) {
      (void)Wc(0).Create(json{{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", {{"name", "qarn-agent-admin"}, {"namespace", kNs}}}});
    } else {
      (void)Wc(0).Delete("v1", "ServiceAccount", kNs, "qarn-agent-admin");
    }
    // The uid and the access token here are the two values the install is checked against: the uid
    // has to name a record and the token has to belong to that record's organisation.
    json values = {{"namespace", kNs},
                   {"agent", {{"connectTimeout", "100s"}, {"accessToken", token}}},
                   {"stackConfig", {{"clusterUid", uid}, {"clusterName", "c1"}, {"orgId", "o1"}}}};
    // Secret data is base64 by the Kubernetes API's rule, so the values are written as YAML and
    // then encoded.
    json secret = {{"apiVersion", "v1"}, {"kind", "Secret"},
                   {"metadata", {{"name", "qarn-agent-package-values"}, {"namespace", kNs}}},
                   {"data", {{"values.yml", net::Base64Encode(kube::JsonToYaml(values))}}}};
    // The Secret is written before the install, so a reconcile caused by the install's change
    // already finds the new values.
    if (!Wc(0).Create(secret).ok()) {
      ASSERT_TRUE(Wc(0).Update(secret).ok());
    }
    json pi = {{"apiVersion", kCarvel}, {"kind", "PackageInstall"},
               {"metadata", {{"name", "qarn-agent"}, {"namespace", kNs}, {"annotations", {{"agent.kelmar.pellion.com/managed", "true"}}}}},
               {"spec", {{"serviceAccountName", "qarn-agent-admin"},
                         {"packageRef", {{"refName", "agent.kelmar.pellion.com"}, {"versionSelection", {{"constraints", version}}}}},
                         {"values", json::array({{{"secretRef", {{"name", "qarn-agent-package-values"}}}}})}}}};
    Upsert(pi);
  }

  // Waits for the object's reconcile outcome and returns its status.
  json Outcome(const std::string& kind, const std::string& name) {
    // Waits until the only condition is a final one, so Reconciling does not count. It cannot tell
    // whether the outcome belongs to an earlier spec: use it after creating an object, and after
    // changing one poll for the message or the observedGeneration instead.
    json st;
    EXPECT_TRUE(WaitFor([&] {
      st = Get(kind, name).value("status", json());
      // The status is wrapped in an object again because ConditionTypes looks for conditions below
      // "status".
      std::string c = ConditionTypes(json{{"status", st}});
      return c == "ReconcileSucceeded=True;" || c == "ReconcileFailed=True;";
    })) << kind << " " << name << " " << st;
    return st;
  }
};

TEST_F(KappTest, InstallingServesTheApiAtOnceAndRemovingTakesItAway) {
  auto discovery = *kube::DiscoveryClient::New(*kube::RestConfigFromKubeconfigBytes(world_->WorkloadKubeconfig(0)));
  auto bg = base::Context::Background();
  EXPECT_FALSE(discovery.ServerResourcesForGroupVersion(bg, kCarvel).ok()) << "not installed by default";

  auto cfg = agents_->ConfigureKapp(0, json{{"installed", true}});
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  // Asked without polling, because ConfigureKapp has to serve the API before it returns.
  auto served = discovery.ServerResourcesForGroupVersion(bg, kCarvel);
  ASSERT_TRUE(served.ok()) << served.status();
  std::vector<std::string> names;
  for (const auto& r : served->resources) names.push_back(r.name);
  // A superset check, so that further resources in the group do not break the test.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"packageinstalls", "packagerepositories"}));
  EXPECT_TRUE(discovery.ServerResourcesForGroupVersion(bg, "data.packaging.carvel.dev/v1alpha1").ok());
  EXPECT_FALSE(agents_->Kapp(1).installed) << "per cluster";

  // A version has to be text; the number 1 is an error, not something to convert.
  EXPECT_FALSE(agents_->ConfigureKapp(0, json{{"packageVersions", json::array({1})}}).ok());
  ASSERT_TRUE(agents_->ConfigureKapp(0, json{{"installed", false}}).ok());
  EXPECT_FALSE(discovery.ServerResourcesForGroupVersion(bg, kCarvel).ok());
}

TEST_F(KappTest, RepositoryReconcilesToPackagesOrFails) {
  // The 100 ms delay holds the repository in Reconciling long enough for the first poll to see it.
  ASSERT_TRUE(agents_->ConfigureKapp(0, json{{"installed", true}, {"packageVersions", {"1.0.0", "1.2.0"}},
                                             {"failRepoUrls", {"registry.example/broken:1"}}, {"delayMs", 100}}).ok());
  Repository("registry.example/agent:1");
  EXPECT_TRUE(WaitFor([&] { return ConditionTypes(Get("PackageRepository", "qarn-agent-repo")) == "Reconciling=True;"; }));
  json st = Outcome("PackageRepository", "qarn-agent-repo");
  EXPECT_EQ(ConditionTypes(json{{"status", st}}), "ReconcileSucceeded=True;");
  EXPECT_THAT(kube::GetFinalizers(Get("PackageRepository", "qarn-agent-repo")), ::testing::Contains(HasSubstr("packagerepository")));

  // Listed as the aggregated API lists them: by spec.refName on the server.
  auto client = Client(0);
  json list = {{"apiVersion", "data.packaging.carvel.dev/v1alpha1"}, {"kind", "PackageList"}};
  kube::ListOptions opts;
  opts.namespace_ = kNs;
  opts.field_selector = "spec.refName=agent.kelmar.pellion.com";
  ASSERT_TRUE(client.List(base::Context::Background(), &list, opts).ok());
  std::vector<std::string> got;
  for (const auto& p : kube::ListItems(list)) got.push_back(kube::GetName(p) + "@" + Str(p, {"spec", "version"}));
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("agent.kelmar.pellion.com.1.0.0@1.0.0", "agent.kelmar.pellion.com.1.2.0@1.2.0"));
  // A name that no package has must give an empty list; a server that ignored the selector would
  // return both packages again.
  opts.field_selector = "spec.refName=other";
  ASSERT_TRUE(client.List(base::Context::Background(), &list, opts).ok());
  EXPECT_TRUE(kube::ListItems(list).empty());

  // Each case gives a URL that cannot be fetched and a piece of text that its error must contain.
  struct Case {
    std::string url, want_error;
  } cases[] = {{"registry.example/broken:1", "registry.example/broken:1"}, {"", "empty"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Repository(c.url);
    json failed;
    // The condition alone is not enough: the second case starts with ReconcileFailed left over
    // from the first, so the poll also waits for the message to mention this case's reason.
    ASSERT_TRUE(WaitFor([&] {
      failed = Get("PackageRepository", "qarn-agent-repo");
      return ConditionTypes(failed) == "ReconcileFailed=True;" &&
             Str(failed, {"status", "usefulErrorMessage"}).find(c.want_error) != std::string::npos;
    })) << failed;
    EXPECT_THAT(Str(failed, {"status", "friendlyDescription"}), HasSubstr("Reconcile failed"));
  }

  // Deleting it takes its packages with it, then it goes.
  ASSERT_TRUE(Wc(0).Delete(kCarvel, "PackageRepository", kNs, "qarn-agent-repo").ok());
  // The finalizer keeps the repository until its packages are removed, so once it is gone the list
  // below can be checked without polling.
  ASSERT_TRUE(WaitFor([&] { return Get("PackageRepository", "qarn-agent-repo").is_null(); }));
  EXPECT_TRUE(Wc(0).List("data.packaging.carvel.dev/v1alpha1", "Package", kNs)->empty());
}

TEST_F(KappTest, InstallChecksWhatTheAgentNeeds) {
  ASSERT_TRUE(agents_->ConfigureKapp(0, json{{"installed", true}}).ok());
  // Version 1.0.0 exists only after the repository has reconciled. The cases that ask for it are
  // meant to fail for some other reason.
  Repository("registry.example/agent:1");
  ASSERT_EQ(ConditionTypes(json{{"status", Outcome("PackageRepository", "qarn-agent-repo")}}), "ReconcileSucceeded=True;");
  json rec = CreateRecord("o1", "ns1", "c1");
  std::string uid = Str(rec, {"meta", "uid"});
  std::string token = AgentToken("o1", "ns1", "c1");
  // A record in a second organisation yields a token that the service really issued, so its
  // refusal is about the organisation and not about an unknown token.
  CreateRecord("o2", "ns1", "c9");
  std::string foreign = AgentToken("o2", "ns1", "c9");

  // Each case spoils one input and keeps the others valid, so the expected message points at that
  // input.
  struct Case {
    const char* what;
    std::string version, uid, token;
    bool service_account;
    std::string want;
  } cases[] = {
      {"missing version", "9.9.9", uid, token, true, "Expected to find at least one version"},
      {"missing service account", "1.0.0", uid, token, false, "serviceaccounts \"qarn-agent-admin\" not found"},
      {"unknown uid", "1.0.0", "no-such-uid", token, true, "names no cluster"},
      {"token of another organisation", "1.0.0", uid, foreign, true, "not an agent token issued for organisation \"o1\""},
      {"token never issued", "1.0.0", uid, "agt-made-up", true, "not an agent token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Install(c.version, c.uid, c.token, c.service_account);
    json st;
    ASSERT_TRUE(WaitFor([&] {
      st = Get("PackageInstall", "qarn-agent").value("status", json());
      return ConditionTypes(json{{"status", st}}) == "ReconcileFailed=True;" &&
             st.value("usefulErrorMessage", "").find(c.want) != std::string::npos;
    })) << st;
    EXPECT_THAT(st.dump(), ::testing::Not(HasSubstr(c.token))) << "the token stays out of the status";
    EXPECT_FALSE(Wc(0).Get(simservice::kAgentApiVersion, "Agent", kNs, "cluster-agent").ok());
  }
  // None of the refused installs started an agent, so nothing has moved the record from its first
  // phase.
  EXPECT_EQ(PhaseOf(uid), "PENDING");
}

TEST_F(KappTest, PackagedAgentLifecycle) {
  // Set before the record is created, because the feature decides its first phase: READY_TO_ATTACH
  // here, where the other tests see PENDING.
  service_->SetFeatures("o1", {{"kelmar.agent.package", "enabled"}});
  ASSERT_TRUE(agents_->ConfigureKapp(0, json{{"installed", true}}).ok());
  Repository("registry.example/agent:1");
  Outcome("PackageRepository", "qarn-agent-repo");
  json rec = CreateRecord("o1", "ns1", "c1");
  std::string uid = Str(rec, {"meta", "uid"});
  ASSERT_EQ(PhaseOf(uid), "READY_TO_ATTACH");
  std::string token = AgentToken("o1", "ns1", "c1");

  // Without the event the agent would wait a minute: READY within the test's bound comes from the
  // ATTACH_COMPLETE event.
  service_->SetAgentSettings("o1", "ns1", "c1", {false, Millis(60000)});
  Install("1.0.0", uid, token);
  EXPECT_EQ(ConditionTypes(json{{"status", Outcome("PackageInstall", "qarn-agent")}}), "ReconcileSucceeded=True;");
  EXPECT_EQ(Str(Get("PackageInstall", "qarn-agent"), {"status", "version"}), "1.0.0");
  EXPECT_TRUE(Wc(0).Get(simservice::kAgentApiVersion, "Agent", kNs, "cluster-agent").ok());
  EXPECT_TRUE(Wc(0).Get("apps/v1", "Deployment", kNs, "kelmar-agent").ok());
  // A packaged agent skips its delay once the service has this event. The 60 s delay is far beyond
  // WaitFor's 10 s limit, so READY can only come from here.
  SendAgentEvent(token, uid, 10);
  EXPECT_TRUE(service_->AttachCompleteReceived(uid));
  ASSERT_TRUE(WaitFor([&] { return PhaseOf(uid) == "READY"; }));
  EXPECT_EQ(Str(Record(uid), {"status", "health"}), "HEALTHY");
  service_->SetAgentSettings("o1", "ns1", "c1", {false, Millis(0)});

  // A paused install is left alone: a repository change reconciled in the same pass shows that the
  // install was looked at.
  json paused = Get("PackageInstall", "qarn-agent");
  // Remembered so that the test can show later that the paused install was not reconciled: a
  // reconcile would record the newer generation.
  int64_t reconciled = kube::NestedInt(paused, {"status", "observedGeneration"}).value_or(0);
  paused["spec"]["paused"] = true;
  // A version that the repository does not offer. Had the pause been ignored, the install would
  // have been reconciled and failed.
  paused["spec"]["packageRef"]["versionSelection"]["constraints"] = "7.7.7";
  Upsert(paused);
  Repository("registry.example/agent:2");
  ASSERT_TRUE(WaitFor([&] {
    json repo = Get("PackageRepository", "qarn-agent-repo");
    // Kubernetes raises the generation with each spec change, so equality shows that the success
    // belongs to the new URL and is not left over from the first one.
    return kube::NestedInt(repo, {"status", "observedGeneration"}) == kube::GetGeneration(repo) &&
           ConditionTypes(repo) == "ReconcileSucceeded=True;";
  }));
  EXPECT_EQ(kube::NestedInt(Get("PackageInstall", "qarn-agent"), {"status", "observedGeneration"}).value_or(0), reconciled);
  paused = Get("PackageInstall", "qarn-agent");
  // Version 7.7.7 is still in the spec, so lifting the pause is enough to bring on the failure
  // awaited below.
  paused["spec"].erase("paused");
  Upsert(paused);
  EXPECT_TRUE(WaitFor([&] {
    return Str(Get("PackageInstall", "qarn-agent"), {"status", "usefulErrorMessage"}).find("at least one version") !=
           std::string::npos;
  })) << "unpaused with another version: reconciled again";

  // The controller asks the agent to detach through its Agent resource.
  auto agent = Wc(0).Get(simservice::kAgentApiVersion, "Agent", kNs, "cluster-agent");
  ASSERT_TRUE(agent.ok());
  (*agent)["spec"]["detach"] = true;
  ASSERT_TRUE(Wc(0).Update(*agent).ok());
  // The agent only reports DETACHING; a packaged agent does not delete its namespace or its record
  // itself. This step waits for the record's delay, which was put back to 0 above.
  ASSERT_TRUE(WaitFor([&] { return PhaseOf(uid) == "DETACHING"; }));

  // Deleting the install removes what it deployed, then the install itself.
  ASSERT_TRUE(Wc(0).Delete(kCarvel, "PackageInstall", kNs, "qarn-agent").ok());
  // The finalizer holds the install until its deployed objects are removed, so the two checks
  // below need no polling.
  ASSERT_TRUE(WaitFor([&] { return Get("PackageInstall", "qarn-agent").is_null(); }));
  EXPECT_FALSE(Wc(0).Get(simservice::kAgentApiVersion, "Agent", kNs, "cluster-agent").ok());
  EXPECT_FALSE(Wc(0).Get("apps/v1", "Deployment", kNs, "kelmar-agent").ok());
}

TEST_F(KappTest, PackagedAgentWithoutAttachCompleteGoesReadyAfterTheDelay) {
  // No ATTACH_COMPLETE event is sent in this test, so the agent has to wait out these 300 ms
  // before it reports READY.
  service_->SetAgentSettings("o1", "ns1", "c1", {false, Millis(300)});
  ASSERT_TRUE(agents_->ConfigureKapp(0, json{{"installed", true}}).ok());
  Repository("registry.example/agent:1");
  Outcome("PackageRepository", "qarn-agent-repo");
  json rec = CreateRecord("o1", "ns1", "c1");
  std::string uid = Str(rec, {"meta", "uid"});
  Install("1.0.0", uid, AgentToken("o1", "ns1", "c1"));
  ASSERT_EQ(ConditionTypes(json{{"status", Outcome("PackageInstall", "qarn-agent")}}), "ReconcileSucceeded=True;");
  // The clock starts when the outcome is seen, somewhat after the agent itself started. Asking for
  // 100 ms of the 300 leaves 200 ms for that lag.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return PhaseOf(uid) == "READY"; }));
  // A lower bound only: the agent waited its delay (the outcome was seen after it started).
  EXPECT_GE(std::chrono::steady_clock::now() - started, Millis(100));
}

}  // namespace
}  // namespace simagent
