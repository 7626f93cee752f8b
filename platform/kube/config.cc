/*
 * Turns kubeconfig documents, or the service account mounted into a pod, into the RestConfig a
 * client connects with. Text is first parsed into a Kubeconfig of named clusters, users and
 * contexts; RestConfigFromKubeconfig then picks one context, follows its names, checks the
 * combination and reads the files it refers to. GetConfig chooses the source: an explicit path,
 * the KUBECONFIG list, the pod's own account, then the file under the home directory. Documents
 * handed over as bytes pass through a shared cache and may not name files, while those loaded from
 * a path may. Failures come back as a status, wrapped with the step that failed.
 */
#include "platform/kube/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "absl/strings/escaping.h"
#include "platform/base/status.h"
#include "platform/kube/config_cache.h"
#include "platform/kube/yaml.h"

namespace kube {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Returns the bytes unchanged, with no newline trimming. An empty file gives an empty string and
// no error: inserting an empty buffer sets the fail bit on ss, while only in is checked.
absl::StatusOr<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Errorf("read {}: {}", path, std::strerror(errno));
  return ss.str();
}

// Works on the text of the path alone and doesn't touch the disk. For example, ../pki/ca.crt with
// the base /etc/kube becomes /etc/pki/ca.crt. An empty path stays empty, so an unset field still
// reads as unset, and without a base directory a relative path is left as it is.
std::string Resolve(std::string_view path, std::string_view base_dir) {
  if (path.empty() || base_dir.empty()) return std::string(path);
  fs::path p(path);
  if (p.is_absolute()) return p.string();
  return (fs::path(base_dir) / p).lexically_normal().string();
}

// Reads an optional string field; a present field of another type is an error.
absl::Status GetString(const json& obj, const char* key, std::string_view where, std::string& out) {
  // A missing key and an explicit null are treated alike: out keeps the value it had, so the
  // struct's default stands.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return absl::OkStatus();
  if (!it->is_string()) return base::Errorf("{}.{} must be a string", where, key);
  out = it->get<std::string>();
  return absl::OkStatus();
}

// Accepts only a real boolean. A quoted "true" is a string and gives an error, so a mistyped
// setting can't silently count as false.
absl::Status GetBool(const json& obj, const char* key, std::string_view where, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return absl::OkStatus();
  if (!it->is_boolean()) return base::Errorf("{}.{} must be true or false", where, key);
  out = it->get<bool>();
  return absl::OkStatus();
}

// Decodes into out, so YWJj is stored as abc. An empty or missing field leaves out alone, and the
// error names the field without repeating its contents.
absl::Status GetBase64(const json& obj, const char* key, std::string_view where, std::string& out) {
  std::string text;
  RETURN_IF_ERROR(GetString(obj, key, where, text));
  if (text.empty()) return absl::OkStatus();
  if (!absl::Base64Unescape(text, &out)) return base::Errorf("{}.{} is not valid base64", where, key);
  return absl::OkStatus();
}

// Walks a named list ("clusters": [{name, cluster: {...}}]) calling fn(name, body, where).
template <typename Fn>
absl::Status ForEachNamed(const json& doc, const char* list, const char* body_key, Fn fn) {
  auto it = doc.find(list);
  if (it == doc.end() || it->is_null()) return absl::OkStatus();
  if (!it->is_array()) return base::Errorf("{} must be a list", list);
  for (size_t i = 0; i < it->size(); ++i) {
    const json& entry = (*it)[i];
    // Builds the place used in error messages: a bad server in the first cluster is reported as
    // clusters[0].cluster.server.
    std::string where = fmt::format("{}[{}]", list, i);
    if (!entry.is_object()) return base::Errorf("{} must be a map", where);
    std::string name;
    RETURN_IF_ERROR(GetString(entry, "name", where, name));
    if (name.empty()) return base::Errorf("{} has no name", where);
    auto body = entry.find(body_key);
    // An entry with a name but no body is still passed to fn with an empty map, so it exists with
    // default values and later checks can name what it lacks. The map is static because b points
    // at it.
    static const json kEmpty = json::object();
    const json* b = &kEmpty;
    if (body != entry.end() && !body->is_null()) {
      if (!body->is_object()) return base::Errorf("{}.{} must be a map", where, body_key);
      b = &*body;
    }
    // The first error stops the walk, so entries after it are not looked at.
    RETURN_IF_ERROR(fn(name, *b, where + "." + body_key));
  }
  return absl::OkStatus();
}

absl::StatusOr<json> ParseDocument(std::string_view data) {
  // The first character that isn't white space decides the format: an opening brace means the
  // document must be strict JSON. Anything else, including blank input, goes to the YAML parser.
  size_t first = data.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && data[first] == '{') {
    // With exceptions turned off, nlohmann::json reports a syntax error as a discarded value,
    // which has to be checked before the document is used.
    json doc = json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return base::Error("kubeconfig is not valid JSON");
    return doc;
  }
  return YamlToJson(data);
}

// Writes to out only on success, and puts the field's name in front of the read error so the user
// can tell which setting was at fault.
absl::Status ReadInto(const std::string& path, std::string& out, std::string_view what) {
  auto data = ReadFile(path);
  if (!data.ok()) return base::Wrapf(data.status(), "unable to read {}", what);
  out = std::move(*data);
  return absl::OkStatus();
}

// A document someone else wrote names no files: the error names the field, never the path (which
// may itself say something about this machine).
absl::Status RefuseFileFields(const KubeconfigCluster& cluster, const std::string& cluster_name,
                              const KubeconfigUser& user, const std::string& user_name) {
  auto refuse = [](std::string_view what, const std::string& name, std::string_view field,
                   std::string_view inline_field) {
    return base::Errorf(
        "invalid configuration: {} \"{}\" names a file in {}; this kubeconfig may not make the controller read "
        "files, give the value inline in {}",
        what, name, field, inline_field);
  };
  // These four are the fields whose files RestConfigFromKubeconfig would open. A new field that
  // names a file needs a check here as well, or a document passed as bytes could make this process
  // read it.
  if (!cluster.certificate_authority.empty())
    return refuse("cluster", cluster_name, "certificate-authority", "certificate-authority-data");
  if (!user.client_certificate.empty())
    return refuse("user", user_name, "client-certificate", "client-certificate-data");
  if (!user.client_key.empty()) return refuse("user", user_name, "client-key", "client-key-data");
  if (!user.token_file.empty()) return refuse("user", user_name, "tokenFile", "token");
  return absl::OkStatus();
}

// An unset variable and an empty one both give an empty string, and the callers treat both as not
// set.
std::string GetenvDefault(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

// Checks the shape of the document only. Whether a context names an existing cluster and user is
// left to RestConfigFromKubeconfig, so a broken entry that isn't selected doesn't stop the file
// from loading. Keys not read here are ignored.
absl::StatusOr<Kubeconfig> ParseKubeconfig(std::string_view data, std::string_view base_dir) {
  auto parsed = ParseDocument(data);
  if (!parsed.ok()) return base::Wrap(parsed.status(), "invalid kubeconfig");
  const json& doc = *parsed;
  Kubeconfig out;
  // An empty document is valid and gives an empty Kubeconfig. The complaint that there is no
  // configuration comes later, when a context is asked for.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return base::Error("invalid kubeconfig: the document must be a map");

  // The sections are read in turn while st is still ok, so the first error is the one reported,
  // and it gets its common prefix in a single place at the end.
  absl::Status st = GetString(doc, "current-context", "kubeconfig", out.current_context);
  if (st.ok())
    st = ForEachNamed(doc, "clusters", "cluster", [&](const std::string& name, const json& c, const std::string& w) {
      // Two entries with one name in the same document are an error, because it would be unclear
      // which was meant. Across several files the same situation is allowed, and MergeKubeconfigs
      // keeps the first.
      if (out.clusters.count(name)) return base::Errorf("cluster \"{}\" is defined twice", name);
      KubeconfigCluster k;
      RETURN_IF_ERROR(GetString(c, "server", w, k.server));
      RETURN_IF_ERROR(GetString(c, "certificate-authority", w, k.certificate_authority));
      RETURN_IF_ERROR(GetBase64(c, "certificate-authority-data", w, k.certificate_authority_data));
      RETURN_IF_ERROR(GetBool(c, "insecure-skip-tls-verify", w, k.insecure_skip_tls_verify));
      RETURN_IF_ERROR(GetString(c, "tls-server-name", w, k.tls_server_name));
      RETURN_IF_ERROR(GetString(c, "proxy-url", w, k.proxy_url));
      // Must happen while the document's own directory is known. After a merge the entries of
      // several files sit in one map and that directory is lost.
      k.certificate_authority = Resolve(k.certificate_authority, base_dir);
      out.clusters.emplace(name, std::move(k));
      return absl::OkStatus();
    });
  if (st.ok())
    st = ForEachNamed(doc, "users", "user", [&](const std::string& name, const json& u, const std::string& w) {
      if (out.users.count(name)) return base::Errorf("user \"{}\" is defined twice", name);
      KubeconfigUser k;
      RETURN_IF_ERROR(GetString(u, "client-certificate", w, k.client_certificate));
      RETURN_IF_ERROR(GetBase64(u, "client-certificate-data", w, k.client_certificate_data));
      RETURN_IF_ERROR(GetString(u, "client-key", w, k.client_key));
      RETURN_IF_ERROR(GetBase64(u, "client-key-data", w, k.client_key_data));
      RETURN_IF_ERROR(GetString(u, "token", w, k.token));
      RETURN_IF_ERROR(GetString(u, "tokenFile", w, k.token_file));
      RETURN_IF_ERROR(GetString(u, "username", w, k.username));
      RETURN_IF_ERROR(GetString(u, "password", w, k.password));
      // The plugin is recorded here and never run. The refusal waits until a context selects this
      // user, so a file with one such user stays usable through its other contexts. The command is
      // kept just for the error message, which is why a wrong type in it is ignored.
      if (auto e = u.find("exec"); e != u.end() && !e->is_null()) {
        k.has_exec = true;
        if (e->is_object() && e->contains("command") && (*e)["command"].is_string())
          k.exec_command = (*e)["command"].get<std::string>();
      }
      // Handled like exec: any value other than null sets the flag, and the name serves only the
      // later message.
      if (auto a = u.find("auth-provider"); a != u.end() && !a->is_null()) {
        k.has_auth_provider = true;
        if (a->is_object() && a->contains("name") && (*a)["name"].is_string())
          k.auth_provider_name = (*a)["name"].get<std::string>();
      }
      k.client_certificate = Resolve(k.client_certificate, base_dir);
      k.client_key = Resolve(k.client_key, base_dir);
      // tokenFile is resolved like the certificate paths, since RestConfig keeps this path and the
      // file may be read again later, when the working directory could be another one.
      k.token_file = Resolve(k.token_file, base_dir);
      out.users.emplace(name, std::move(k));
      return absl::OkStatus();
    });
  if (st.ok())
    st = ForEachNamed(doc, "contexts", "context", [&](const std::string& name, const json& c, const std::string& w) {
      if (out.contexts.count(name)) return base::Errorf("context \"{}\" is defined twice", name);
      KubeconfigContext k;
      // These are plain names at this stage and may be empty or unknown. An empty user is allowed
      // and means no credentials; an unknown cluster fails on selection.
      RETURN_IF_ERROR(GetString(c, "cluster", w, k.cluster));
      RETURN_IF_ERROR(GetString(c, "user", w, k.user));
      RETURN_IF_ERROR(GetString(c, "namespace", w, k.namespace_));
      out.contexts.emplace(name, std::move(k));
      return absl::OkStatus();
    });
  if (!st.ok()) return base::Wrap(st, "invalid kubeconfig");
  return out;
}

absl::StatusOr<Kubeconfig> LoadKubeconfigFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data.ok()) return base::Wrapf(data.status(), "error loading config file \"{}\"", path);
  // Made absolute so that paths inside the file don't depend on how it was named. Loading
  // conf/admin.yaml from /srv gives the base /srv/conf, so ca.crt in it means /srv/conf/ca.crt.
  std::string dir = fs::absolute(fs::path(path)).parent_path().string();
  auto cfg = ParseKubeconfig(*data, dir);
  if (!cfg.ok()) return base::Wrapf(cfg.status(), "error loading config file \"{}\"", path);
  return cfg;
}

// Earlier configs win. emplace doesn't replace an existing key, so if two files define the user
// admin, the first one's entry is kept whole and no fields are mixed in from the second. The
// current context is the first one that isn't empty.
Kubeconfig MergeKubeconfigs(const std::vector<Kubeconfig>& configs) {
  Kubeconfig out;
  for (const auto& c : configs) {
    if (out.current_context.empty()) out.current_context = c.current_context;
    for (const auto& [k, v] : c.clusters) out.clusters.emplace(k, v);
    for (const auto& [k, v] : c.users) out.users.emplace(k, v);
    for (const auto& [k, v] : c.contexts) out.contexts.emplace(k, v);
  }
  return out;
}

absl::StatusOr<RestConfig> RestConfigFromKubeconfig(const Kubeconfig& config, std::string_view context,
                                                   FileAccess files) {
  // A context given by the caller overrides the document's current-context.
  std::string ctx_name(context.empty() ? config.current_context : context);
  if (ctx_name.empty()) {
    // Tells a configuration with nothing in it from one that has entries but no selected context,
    // since the user has to act differently on each.
    if (config.contexts.empty() && config.clusters.empty())
      return base::Error("invalid configuration: no configuration has been provided");
    return base::Error("invalid configuration: current-context is not set");
  }
  auto ctx_it = config.contexts.find(ctx_name);
  if (ctx_it == config.contexts.end())
    return base::Errorf("invalid configuration: context \"{}\" does not exist", ctx_name);
  const KubeconfigContext& ctx = ctx_it->second;
  auto cl_it = config.clusters.find(ctx.cluster);
  if (cl_it == config.clusters.end())
    return base::Errorf("invalid configuration: cluster \"{}\" of context \"{}\" does not exist", ctx.cluster, ctx_name);
  const KubeconfigCluster& cluster = cl_it->second;
  // A context without a user connects without credentials. The empty user is static because the
  // pointer must stay valid for the rest of the function.
  static const KubeconfigUser kAnonymous;
  const KubeconfigUser* user = &kAnonymous;
  if (!ctx.user.empty()) {
    auto u_it = config.users.find(ctx.user);
    if (u_it == config.users.end())
      return base::Errorf("invalid configuration: user \"{}\" of context \"{}\" does not exist", ctx.user, ctx_name);
    user = &u_it->second;
  }

  if (cluster.server.empty())
    return base::Errorf("invalid configuration: no server found for cluster \"{}\"", ctx.cluster);
  // Refusing here gives a clear message. Carrying on would build a config without the credentials
  // the plugin was to supply, and the server would answer with a less telling error.
  if (user->has_exec)
    return base::Errorf(
        "user \"{}\" uses an exec credential plugin (command \"{}\"); credential plugins are not run by this client, "
        "use a token or a client certificate",
        ctx.user, user->exec_command);
  if (user->has_auth_provider)
    return base::Errorf(
        "user \"{}\" uses the auth-provider \"{}\"; credential plugins are not run by this client, "
        "use a token or a client certificate",
        ctx.user, user->auth_provider_name);
  // Has to stay ahead of the ReadInto calls below, so that nothing is opened for a document that
  // may not name files.
  if (files == FileAccess::kRefused) RETURN_IF_ERROR(RefuseFileFields(cluster, ctx.cluster, *user, ctx.user));
  // Giving both forms is an error because one would be dropped without notice: further down, the
  // contents of the file replace the inline data.
  if (!cluster.certificate_authority.empty() && !cluster.certificate_authority_data.empty())
    return base::Errorf(
        "invalid configuration: certificate-authority and certificate-authority-data are both specified for cluster \"{}\"",
        ctx.cluster);
  // A CA has no use when verification is off, so the combination is treated as a contradiction
  // instead of choosing one of the two.
  if (cluster.insecure_skip_tls_verify && (!cluster.certificate_authority.empty() ||
                                           !cluster.certificate_authority_data.empty()))
    return base::Errorf(
        "invalid configuration: specifying a root certificates file with the insecure flag is not allowed (cluster \"{}\")",
        ctx.cluster);
  if (!user->client_certificate.empty() && !user->client_certificate_data.empty())
    return base::Errorf(
        "invalid configuration: client-certificate and client-certificate-data are both specified for user \"{}\"",
        ctx.user);
  if (!user->client_key.empty() && !user->client_key_data.empty())
    return base::Errorf("invalid configuration: client-key and client-key-data are both specified for user \"{}\"",
                        ctx.user);

  RestConfig rc;
  // The server: scheme://host[:port][/prefix]. A bare host:port means HTTPS.
  std::string server = cluster.server;
  if (server.find("://") == std::string::npos) server = "https://" + server;
  size_t scheme_end = server.find("://");
  std::string scheme = server.substr(0, scheme_end);
  // The comparison is case-sensitive, so a scheme in capitals is refused too.
  if (scheme != "https" && scheme != "http")
    return base::Errorf("invalid configuration: server \"{}\" of cluster \"{}\" must be an http or https URL",
                        cluster.server, ctx.cluster);
  size_t path_start = server.find('/', scheme_end + 3);
  std::string authority = server.substr(scheme_end + 3, path_start == std::string::npos ? std::string::npos
                                                                                       : path_start - scheme_end - 3);
  // The @ rules out a user name or password inside the URL. The ? and # catch a query or fragment
  // that follows the host directly, with no slash between them; one after a path is caught below.
  if (authority.empty() || authority.find_first_of("?# \t\r\n@") != std::string::npos)
    return base::Errorf("invalid configuration: server \"{}\" of cluster \"{}\" is not a valid URL", cluster.server,
                        ctx.cluster);
  rc.host = scheme + "://" + authority;
  if (path_start != std::string::npos) {
    std::string path = server.substr(path_start);
    if (path.find_first_of("?#") != std::string::npos)
      return base::Errorf("invalid configuration: server \"{}\" of cluster \"{}\" must not have a query", cluster.server,
                          ctx.cluster);
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Trailing slashes are gone by now, so /clusters/a/ is stored as /clusters/a and a lone slash
    // as an empty prefix, the same as no path at all.
    rc.api_path = path;
  }

  rc.insecure_skip_tls_verify = cluster.insecure_skip_tls_verify;
  rc.server_name = cluster.tls_server_name;
  rc.proxy_url = cluster.proxy_url;
  // CA, certificate and key are copied into rc as contents, whichever form they came in. A file
  // that changes later doesn't alter a RestConfig that is already built.
  if (!cluster.certificate_authority_data.empty()) rc.ca_data = cluster.certificate_authority_data;
  if (!cluster.certificate_authority.empty())
    RETURN_IF_ERROR(ReadInto(cluster.certificate_authority, rc.ca_data, "certificate-authority"));
  if (!user->client_certificate_data.empty()) rc.cert_data = user->client_certificate_data;
  if (!user->client_certificate.empty())
    RETURN_IF_ERROR(ReadInto(user->client_certificate, rc.cert_data, "client-certificate"));
  if (!user->client_key_data.empty()) rc.key_data = user->client_key_data;
  if (!user->client_key.empty()) RETURN_IF_ERROR(ReadInto(user->client_key, rc.key_data, "client-key"));
  // True when exactly one of the two is empty. It runs after the files are read, so an empty
  // certificate or key file counts as missing.
  if (rc.cert_data.empty() != rc.key_data.empty())
    return base::Errorf("invalid configuration: user \"{}\" has a client certificate without a key or a key without a "
                        "certificate",
                        ctx.user);
  // An inline token wins over tokenFile, and in that case the file isn't read at all.
  rc.bearer_token = user->token;
  if (rc.bearer_token.empty() && !user->token_file.empty()) {
    // Read now so that an unreadable file fails here, and again whenever it changes.
    std::string token;
    // The contents are dropped after this check. Only the path goes into rc and bearer_token stays
    // empty.
    RETURN_IF_ERROR(ReadInto(user->token_file, token, "tokenFile"));
    rc.bearer_token_file = user->token_file;
  }
  rc.username = user->username;
  rc.password = user->password;
  rc.default_namespace = ctx.namespace_;
  return rc;
}

// The cache is given data and context, the two inputs that decide the result. Another input added
// to this function would have to be part of the lookup too, or a config built for different
// settings could be returned. A failed parse or check is returned from the builder as a status.
absl::StatusOr<RestConfig> RestConfigFromKubeconfigBytes(std::string_view data, std::string_view context) {
  // Such documents name no files, so the settings built from one stay true for it.
  return SharedKubeconfigCache().GetOrBuild(data, context, [&]() -> absl::StatusOr<RestConfig> {
    ASSIGN_OR_RETURN(Kubeconfig cfg, ParseKubeconfig(data));
    return RestConfigFromKubeconfig(cfg, context, FileAccess::kRefused);
  });
}

// Loads and parses the file on each call, without the cache used for bytes, because the result
// also depends on the files it names.
absl::StatusOr<RestConfig> RestConfigFromKubeconfigFile(const std::string& path, std::string_view context) {
  ASSIGN_OR_RETURN(Kubeconfig cfg, LoadKubeconfigFile(path));
  return RestConfigFromKubeconfig(cfg, context, FileAccess::kAllowed);
}

absl::StatusOr<RestConfig> InClusterConfig(const InClusterOptions& options) {
  // Callers can supply their own lookup in place of the process environment, which lets the
  // variables be set without changing global state.
  auto getenv = options.getenv ? options.getenv : GetenvDefault;
  std::string host = getenv("KUBERNETES_SERVICE_HOST");
  std::string port = getenv("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty())
    return base::Error(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  // Only digits may follow the host, so the value can't add a path or anything else to the URL
  // built below.
  for (char c : port)
    if (c < '0' || c > '9') return base::Errorf("unable to load in-cluster configuration, invalid port \"{}\"", port);
  // Refuses characters that would change the meaning of the URL. Brackets are refused as well,
  // because they are added below where an IPv6 address needs them.
  if (host.find_first_of("/?#@ \t\r\n[]") != std::string::npos)
    return base::Errorf("unable to load in-cluster configuration, invalid host \"{}\"", host);
  RestConfig rc;
  bool ipv6 = host.find(':') != std::string::npos;
  rc.host = "https://" + (ipv6 ? "[" + host + "]" : host) + ":" + port;
  fs::path dir(options.service_account_dir);
  std::string token_path = (dir / "token").string();
  std::string token;
  // Read only to prove that the file is there and readable. The config keeps the path and not the
  // value.
  RETURN_IF_ERROR(ReadInto(token_path, token, "the service-account token"));
  rc.bearer_token_file = token_path;
  RETURN_IF_ERROR(ReadInto((dir / "ca.crt").string(), rc.ca_data, "the service-account CA"));
  // The namespace is optional: if the file can't be read, default_namespace stays empty and the
  // call still succeeds, unlike a missing token or CA.
  auto ns = ReadFile((dir / "namespace").string());
  if (ns.ok()) {
    std::string v = *ns;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ' || v.back() == '\r')) v.pop_back();
    rc.default_namespace = v;
  }
  return rc;
}

// Once a source is chosen its errors are final. An explicit path that fails to load, or a
// KUBECONFIG that is set but unusable, doesn't fall through to the next source; only a failed
// in-cluster lookup does.
absl::StatusOr<RestConfig> GetConfig(const LookupOptions& options) {
  auto getenv = options.in_cluster.getenv ? options.in_cluster.getenv : GetenvDefault;
  if (!options.kubeconfig_path.empty())
    return RestConfigFromKubeconfigFile(options.kubeconfig_path, options.context);
  std::string list = getenv("KUBECONFIG");
  if (!list.empty()) {
    std::vector<Kubeconfig> configs;
    size_t start = 0;
    // Splits the list at colons. In /a::/b the first round gives /a and moves start to 3, the
    // second finds an empty entry and skips it, the third gives /b and sets start to 7, past the
    // size of 6, which ends the loop. start moves on before either continue, so a skipped entry
    // can't repeat.
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string path = list.substr(start, end - start);
      start = end + 1;
      if (path.empty()) continue;
      std::error_code ec;
      // The overload with an error code doesn't throw; a path that can't be examined counts as
      // missing.
      if (!fs::exists(path, ec)) continue;  // as kubectl: missing files in the list are skipped
      // A file that exists but doesn't parse fails the whole lookup, instead of being left out of
      // the merge.
      ASSIGN_OR_RETURN(Kubeconfig c, LoadKubeconfigFile(path));
      configs.push_back(std::move(c));
    }
    if (configs.empty())
      return base::Errorf("invalid configuration: none of the files in KUBECONFIG exist");
    // The files are merged in list order, so entries in earlier files take precedence.
    return RestConfigFromKubeconfig(MergeKubeconfigs(configs), options.context, FileAccess::kAllowed);
  }
  // Any failure here, whether the variables are unset or the token can't be read, leads on to the
  // home directory. The status is kept, because it becomes the reason given at the end if no file
  // is found there either.
  auto in_cluster = InClusterConfig(options.in_cluster);
  if (in_cluster.ok()) return in_cluster;
  // options.home replaces the HOME variable when it is set. If both are empty, the file lookup is
  // skipped.
  std::string home = options.home.empty() ? getenv("HOME") : options.home;
  if (!home.empty()) {
    std::string path = (fs::path(home) / ".kube" / "config").string();
    std::error_code ec;
    if (fs::exists(path, ec)) return RestConfigFromKubeconfigFile(path, options.context);
  }
  return base::Wrap(in_cluster.status(), "could not locate a kubeconfig");
}

}  // namespace kube
