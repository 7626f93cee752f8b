/*
 * Runs the kubectl plugin's commands as a function of arguments, streams and environment, and
 * returns the exit status instead of ending the process. RunCli parses the flags, validates the
 * command and output format and, for a plan, loads the manifest, so mistakes on the command line
 * are reported before the cluster is contacted. ReadFleet then reads the cluster, and the result
 * is built into a status or a plan and rendered to the output stream. Errors go to the error
 * stream with status 1.
 */
#include "internal/plugin/cli.h"

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "internal/plugin/fleet.h"
#include "internal/plugin/report.h"
#include "internal/plugin/service_view.h"
#include "platform/base/status.h"
#include "platform/kube/config.h"
#include "platform/kube/yaml.h"

namespace plugin {
namespace {

constexpr char kUsage[] = R"(Shows what the auto-attach controller does with the Clusters of a supervisor cluster, and what a
change of its configuration would do. Reads only; never writes.

Usage:
  kubectl auto-attach status [flags]
  kubectl auto-attach plan -f CONFIGMAP.yaml [flags]

Commands:
  status   one row per Cluster: ready, eligible (and why not), the controller's latest Event;
           a header with the Lease holder and whether the configuration is complete
  plan     checks a ConfigMap manifest as the controller's configuration pass would, then shows
           which Clusters would be attached or gracefully detached if it were applied.
           Exit status: 0 nothing would change, 2 something would, 1 an error.

Flags:
  -A, --all-namespaces          Clusters of every namespace (the default)
  -n, --namespace NAME          Clusters of one namespace only
      --controller-namespace NS the controller's namespace (default "auto-attach")
  -f, --filename FILE           the ConfigMap manifest to plan ("-": standard input)
  -o, --output FORMAT           table (default), json or yaml
      --kubeconfig PATH         the kubeconfig to use (default: KUBECONFIG, then ~/.kube/config)
      --context NAME            the kubeconfig context to use
  -h, --help                    this help
)";

// The initial values are what a command gets when the flag is absent. An empty namespace_ stands
// for all namespaces.
struct Options {
  std::string command;
  std::string namespace_;
  std::string controllerNamespace = "auto-attach";
  std::string filename;
  std::string output = "table";
  std::string kubeconfig;
  std::string context;
  bool help = false;
  bool service = false;
};

// Flags as kubectl takes them: "--name value", "--name=value", "-n value"; "-A" alone.
absl::StatusOr<Options> Parse(const std::vector<std::string>& args) {
  Options o;
  struct Flag {
    const char* longName;
    const char* shortName;
    // A pointer to the member that receives the value, so one loop can store all the flags that
    // take one.
    std::string Options::*value;
  };
  const Flag valued[] = {{"namespace", "n", &Options::namespace_},
                         {"controller-namespace", nullptr, &Options::controllerNamespace},
                         {"filename", "f", &Options::filename},
                         {"output", "o", &Options::output},
                         {"kubeconfig", nullptr, &Options::kubeconfig},
                         {"context", nullptr, &Options::context}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      o.help = true;
      continue;
    }
    if (a == "--service") {
      o.service = true;
      continue;
    }
    // Clears an earlier -n, so the later flag wins: "-n a -A" shows all namespaces, "-A -n a" only
    // a.
    if (a == "-A" || a == "--all-namespaces") {
      o.namespace_.clear();
      continue;
    }
    // A lone "-" is not a flag. After -f it never gets here, because the flag has already consumed
    // it as its value.
    if (a.size() > 1 && a[0] == '-' && a != "-") {
      std::string name = a.substr(a[1] == '-' ? 2 : 1);
      std::optional<std::string> inline_value;
      // Splits at the first "=", so a value may contain more of them: "--context=a=b" gives the
      // name context and the value a=b.
      if (auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const Flag* flag = nullptr;
      for (const auto& f : valued) {
        // Two dashes match long names only and one dash short names only, so "--n" and
        // "-namespace" are both unknown flags. So is "-ojson", whose name is read as ojson.
        if ((a[1] == '-' && name == f.longName) || (a[1] != '-' && f.shortName != nullptr && name == f.shortName)) {
          flag = &f;
        }
      }
      if (flag == nullptr) return base::Errorf("unknown flag: {}", a);
      // The optional tells an empty value from none: "--namespace=" stores an empty string, while
      // "--namespace" takes the next argument.
      if (inline_value) {
        o.*(flag->value) = *inline_value;
      } else {
        if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: {}", a);
        // The next argument is taken as it stands, even with a leading dash, which is what makes
        // "-f -" work. Advancing i keeps it from being parsed again.
        o.*(flag->value) = args[++i];
      }
      continue;
    }
    // Flags may stand before or after the command, but a second bare word is an error.
    if (!o.command.empty()) return base::Errorf("unexpected argument \"{}\"", a);
    o.command = a;
  }
  return o;
}

absl::StatusOr<std::string> ReadManifest(const std::string& filename) {
  if (filename == "-") {
    std::stringstream in;
    in << std::cin.rdbuf();
    return in.str();
  }
  std::ifstream in(filename, std::ios::binary);
  if (!in) return base::Errorf("the path \"{}\" does not exist or cannot be read", filename);
  std::stringstream buf;
  // An empty file sets the fail bit on buf, yet str() still returns the empty text, so it is left
  // to the caller to reject it.
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const CliEnvironment& env) {
  auto opts = Parse(args);
  if (!opts.ok()) {
    err << "error: " << base::Message(opts.status()) << "\nSee 'kubectl auto-attach --help'.\n";
    return 1;
  }
  // Requested help goes to the output with status 0; a missing command prints the same text as an
  // error with status 1. Help also wins over an unknown command, but not over a flag that failed
  // to parse.
  if (opts->help || opts->command.empty()) {
    (opts->help ? out : err) << kUsage;
    return opts->help ? 0 : 1;
  }
  if (opts->command != "status" && opts->command != "plan") {
    err << "error: unknown command \"" << opts->command << "\"\nSee 'kubectl auto-attach --help'.\n";
    return 1;
  }
  if (opts->service && opts->command != "status") {
    err << "error: --service belongs to status\n";
    return 1;
  }
  auto format = ParseFormat(opts->output);
  if (!format.ok()) {
    err << "error: " << base::Message(format.status()) << "\n";
    return 1;
  }

  // The plan's manifest is checked before anything is read from the cluster.
  std::optional<nlohmann::json> manifest;
  if (opts->command == "plan") {
    if (opts->filename.empty()) {
      err << "error: plan needs the ConfigMap manifest: -f CONFIGMAP.yaml\n";
      return 1;
    }
    auto text = ReadManifest(opts->filename);
    if (!text.ok()) {
      err << "error: " << base::Message(text.status()) << "\n";
      return 1;
    }
    auto docs = kube::YamlToJsonDocuments(*text);
    if (!docs.ok()) {
      err << "error: " << opts->filename << ": " << base::Message(docs.status()) << "\n";
      return 1;
    }
    std::vector<nlohmann::json> objects;
    for (auto& d : *docs) {
      // Empty documents, such as one left by a stray "---" separator, do not count towards the one
      // object expected.
      if (!d.is_null()) objects.push_back(std::move(d));
    }
    if (objects.size() != 1) {
      err << "error: " << opts->filename << ": expected one ConfigMap, found " << objects.size() << " objects\n";
      return 1;
    }
    manifest = std::move(objects[0]);
  }

  kube::LookupOptions lookup;
  lookup.kubeconfig_path = opts->kubeconfig;
  lookup.context = opts->context;
  auto config = kube::GetConfig(lookup);
  if (!config.ok()) {
    err << "error: " << base::Message(config.status()) << "\n";
    return 1;
  }
  ReadOptions read;
  read.controllerNamespace = opts->controllerNamespace;
  read.namespace_ = opts->namespace_;
  // Only the status shows Events, so a plan does not ask for them.
  read.events = opts->command == "status";
  auto fleet = ReadFleet(base::Context::Background(), *config, read);
  if (!fleet.ok()) {
    err << "error: " << base::Message(fleet.status()) << "\n";
    return 1;
  }

  if (opts->command == "status") {
    StatusReport report = BuildStatus(*fleet);
    if (opts->service) {
      ServiceReadOptions serviceRead;
      serviceRead.controllerNamespace = opts->controllerNamespace;
      // A failure here does not fail the command: its message goes into the report, which is still
      // rendered with what the cluster gave, and the status stays 0.
      absl::Status read = ReadServiceRecords(base::Context::Background(), *config, *fleet, serviceRead, report);
      report.serviceError = read.ok() ? "" : std::string(base::Message(read));
    }
    // The time and width come from env, so a caller that fixes them gets repeatable output.
    out << RenderStatus(report, *format, env.now(), env.terminalWidth);
    return 0;
  }
  // The command can only be plan here, so the manifest was set above and may be dereferenced.
  auto plan = BuildPlan(*fleet, *manifest, opts->controllerNamespace);
  if (!plan.ok()) {
    err << "error: " << opts->filename << ": " << base::Message(plan.status()) << "\n";
    return 1;
  }
  out << RenderPlan(*plan, *format);
  // The exit status carries the result for scripts, so a plan that would change something ends
  // with 2 although nothing failed.
  return PlanExitCode(*plan);
}

}  // namespace plugin
