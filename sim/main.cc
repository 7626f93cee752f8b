// attach-sim: the simulated world for the auto-attach controller.
//
//   attach-sim serve --dir DIR [--workload-clusters N] [--capi-version v1beta1|v1beta2|both|none]
//                    [--watch-history N] [--service-host IP [--service-proxy-port P]]
//                    [--agent-delay-ms D] [--kapp-controller none|all] [--authorization always-allow|rbac]
//                    [--service-token-lifetime S]
//   attach-sim token --dir DIR --service-account NAMESPACE/NAME
//   attach-sim seed --dir DIR --clusters N [--namespaces K] [--org ORG] [--project P] [--not-ready]
//                   [--first I] [--namespace-prefix NP]
//
// The simulated agent and kapp-controller run on every workload cluster (sim/agent/agents.h);
// --agent-delay-ms (default 1000) is how long each of their steps takes, --kapp-controller all
// starts kapp-controller on every workload cluster (otherwise POST {"installed": true} to
// <workload cluster URL>/sim/v1/kapp-controller). `seed` is in seed.cc. `--authorization rbac`
// makes the supervisor authorise service accounts by the RBAC objects it holds; `token` prints a
// bearer token of a service account that the emulator serving DIR accepts (while the account
// exists).
//
// With --service-host the management-service simulator runs on IP:443 and DIR/service/host,
// DIR/service/ca.pem and DIR/service/refresh-token are written before DIR/ready.
//
// Serves the supervisor cluster and N workload clusters over HTTPS on 127.0.0.1, writes
// DIR/supervisor.kubeconfig, DIR/wc-<i>.kubeconfig and then DIR/ready, and exits 0 on SIGTERM or
// SIGINT. Faults are injected with a POST of JSON to <cluster URL>/sim/v1/faults, e.g.
//   kubectl --kubeconfig DIR/wc-0.kubeconfig create --raw /clusters/wc-0/sim/v1/faults -f faults.json
// with {"dropWatches": true}, {"failNext": {"resource": "secrets", "count": 3, "code": 500}} or
// {"latencyMs": 200}.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "sim/agent/agents.h"
#include "sim/satoken.h"
#include "sim/seed.h"
#include "sim/service/ingest.h"
#include "sim/service/service.h"
#include "sim/world.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: attach-sim serve --dir DIR [--workload-clusters N] "
               "[--capi-version v1beta1|v1beta2|both|none] [--watch-history N] "
               "[--service-host IP [--service-proxy-port P]] [--agent-delay-ms D] [--kapp-controller none|all] "
               "[--authorization always-allow|rbac] [--service-token-lifetime S]\n"
               "       attach-sim token --dir DIR --service-account NAMESPACE/NAME\n"
               "       attach-sim seed --dir DIR --clusters N [--namespaces K] [--org ORG] [--project P] "
               "[--not-ready] [--first I] [--namespace-prefix NP]\n");
  return 2;
}

// Splits argv[i] into a flag and its value ("--f=v" or "--f v", advancing i past the value).
bool NextFlag(int argc, char** argv, int& i, std::string& arg, std::string& value) {
  arg = argv[i];
  size_t eq = arg.find('=');
  if (eq != std::string::npos) {
    value = arg.substr(eq + 1);
    arg = arg.substr(0, eq);
    return true;
  }
  if (i + 1 < argc) {
    value = argv[++i];
    return true;
  }
  std::fprintf(stderr, "attach-sim: flag %s needs a value\n", arg.c_str());
  return false;
}


bool ParseInt(const std::string& text, long min, long max, long* out) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

int Serve(int argc, char** argv) {
  sim::WorldOptions opts;
  opts.mark_ready = false;  // written once the agents run too
  simagent::Options agent_opts;
  std::string service_host;
  long service_proxy_port = 0;
  long service_token_lifetime = 0;
  for (int i = 2; i < argc; ++i) {
    std::string arg, value;
    if (!NextFlag(argc, argv, i, arg, value)) return Usage();
    long n = 0;
    if (arg == "--dir") {
      opts.dir = value;
    } else if (arg == "--workload-clusters") {
      if (!ParseInt(value, 0, 100000, &n)) {
        std::fprintf(stderr, "attach-sim: invalid --workload-clusters %s\n", value.c_str());
        return 2;
      }
      opts.workload_clusters = static_cast<int>(n);
    } else if (arg == "--capi-version") {
      opts.capi_version = value;
    } else if (arg == "--watch-history") {
      if (!ParseInt(value, 1, 100000000, &n)) {
        std::fprintf(stderr, "attach-sim: invalid --watch-history %s\n", value.c_str());
        return 2;
      }
      opts.watch_history = static_cast<size_t>(n);
    } else if (arg == "--agent-delay-ms") {
      if (!ParseInt(value, 0, 3600000, &n)) {
        std::fprintf(stderr, "attach-sim: invalid --agent-delay-ms %s\n", value.c_str());
        return 2;
      }
      agent_opts.agent_delay = std::chrono::milliseconds(n);
    } else if (arg == "--kapp-controller") {
      if (value != "none" && value != "all") {
        std::fprintf(stderr, "attach-sim: invalid --kapp-controller %s (want none or all)\n", value.c_str());
        return 2;
      }
      agent_opts.kapp_everywhere = value == "all";
    } else if (arg == "--authorization") {
      if (value != "always-allow" && value != "rbac") {
        std::fprintf(stderr, "attach-sim: invalid --authorization %s (want always-allow or rbac)\n", value.c_str());
        return 2;
      }
      opts.authorization = value == "rbac" ? "RBAC" : "AlwaysAllow";
    } else if (arg == "--service-host") {
      service_host = value;
    } else if (arg == "--service-proxy-port") {
      if (!ParseInt(value, 1, 65535, &service_proxy_port)) {
        std::fprintf(stderr, "attach-sim: invalid --service-proxy-port %s\n", value.c_str());
        return 2;
      }
    } else if (arg == "--service-token-lifetime") {
      // Short lifetimes let a test see tokens renewed (after a revocation) within seconds.
      if (!ParseInt(value, 1, 86400, &service_token_lifetime)) {
        std::fprintf(stderr, "attach-sim: invalid --service-token-lifetime %s\n", value.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "attach-sim: unknown flag %s\n", arg.c_str());
      return Usage();
    }
  }
  if (opts.dir.empty()) return Usage();

  // Signals are taken by sigwait below; block them before any thread starts so none of the
  // server's threads receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The world first: it takes the port a previous run in DIR used (and fails while that run still
  // serves) before anything in DIR is rewritten.
  auto world = sim::World::Start(opts);
  if (!world.ok()) {
    std::fprintf(stderr, "attach-sim: %s\n", std::string(base::Message(world.status())).c_str());
    return 1;
  }
  std::unique_ptr<simservice::Service> service;
  std::unique_ptr<simservice::IngestServer> ingest;
  if (!service_host.empty()) {
    simservice::Options so;
    so.ip = service_host;
    so.proxy = service_proxy_port != 0;
    so.proxy_port = static_cast<uint16_t>(service_proxy_port);
    if (service_token_lifetime > 0) so.token_lifetime = std::chrono::seconds(service_token_lifetime);
    auto started = simservice::Service::Start(so);
    absl::Status written = started.ok() ? absl::OkStatus() : started.status();
    if (written.ok()) {
      auto in = simservice::StartIngestBehind(**started);
      written = in.ok() ? (*started)->WriteFiles(opts.dir + "/service") : in.status();
      if (in.ok()) ingest = std::move(*in);
    }
    if (!written.ok()) {
      std::fprintf(stderr, "attach-sim: service: %s\n", std::string(base::Message(written)).c_str());
      return 1;
    }
    service = std::move(*started);
    std::fprintf(stderr, "attach-sim: management service on %s\n", service->Host().c_str());
  }

  auto agents = simagent::Agents::Start(**world, service.get(), agent_opts);
  if (absl::Status ready = (*world)->MarkReady(); !ready.ok()) {
    std::fprintf(stderr, "attach-sim: %s\n", std::string(base::Message(ready)).c_str());
    return 1;
  }
  std::fprintf(stderr, "attach-sim: serving %s (%d workload clusters)\n", (*world)->BaseUrl().c_str(),
               (*world)->WorkloadCount());
  int sig = 0;
  sigwait(&signals, &sig);
  agents->Stop();
  (*world)->Stop();
  if (service) service->Stop();
  if (ingest) ingest->Stop();
  std::remove((opts.dir + "/ready").c_str());
  return 0;
}

// Prints a token; the key is read from DIR, nothing is asked of the running emulator.
int Token(int argc, char** argv) {
  std::string dir, account;
  for (int i = 2; i < argc; ++i) {
    std::string arg, value;
    if (!NextFlag(argc, argv, i, arg, value)) return Usage();
    if (arg == "--dir") {
      dir = value;
    } else if (arg == "--service-account") {
      account = value;
    } else {
      std::fprintf(stderr, "attach-sim: unknown flag %s\n", arg.c_str());
      return Usage();
    }
  }
  if (dir.empty() || account.empty()) return Usage();
  auto ref = sim::ParseServiceAccountRef(account);
  if (!ref.ok()) {
    std::fprintf(stderr, "attach-sim: %s\n", std::string(base::Message(ref.status())).c_str());
    return 2;
  }
  auto key = sim::ReadSigningKey(sim::SigningKeyPath(dir));
  if (!key.ok()) {
    std::fprintf(stderr, "attach-sim: %s (is attach-sim serve --dir %s running?)\n",
                 std::string(base::Message(key.status())).c_str(), dir.c_str());
    return 1;
  }
  std::printf("%s\n", sim::SignServiceAccountToken(*key, *ref).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "serve") return Serve(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "token") return Token(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "seed") return sim::Seed(std::vector<std::string>(argv + 2, argv + argc));
  return Usage();
}
