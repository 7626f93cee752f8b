/*
 * Opens gRPC and HTTP connections to the configured service and checks the peer's certificates
 * itself instead of leaving that to the libraries. A caller builds a config, gets a context from
 * the factory and asks it for a connection; that call validates the config, sets keepalive, retry
 * and proxy options, installs the verifier and interceptors, and waits until the channel is ready.
 * Both transports end in verifyPeerCerts, with their trust settings in a tlsOptions object shared
 * with the handshake callbacks. For gRPC that object also carries the last verification failure
 * back to the waiting dial.
 */
#include "extension-framework/pkg/pelagon/pelagon.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <mutex>
#include <sstream>
#include <thread>

#include "extension-framework/pkg/pelagon/interceptors.h"
#include "extension-framework/pkg/pelagon/verify.h"
#include "platform/base/status.h"
#include "platform/net/encoding.h"
#include "platform/net/tls.h"
#include "platform/net/url.h"
#include "platform/base/mutex.h"

namespace pelagon {
namespace {

// An empty file gives an empty string, not an error: inserting nothing sets a fail flag on ss,
// while the check below looks at in.
absl::StatusOr<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open {}: no such file or not readable", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Errorf("read {}: I/O error", path);
  return ss.str();
}

// Runs our certificate check on every handshake; the last failure is kept so that the dial's
// error can say why the connection never came up.
class Verifier : public grpc::experimental::ExternalCertificateVerifier {
 public:
  // Shares ownership of opts because gRPC calls Verify again on each reconnect, after the
  // GetConnection that made it has returned.
  explicit Verifier(std::shared_ptr<tlsOptions> opts) : opts_(std::move(opts)) {}
  // Returning true tells gRPC that the verdict is already in sync_status, so the callback stays
  // unused. The failure is recorded before Verify returns, hence before the channel can report the
  // failed handshake, which lets waitReady find the cause.
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request, std::function<void(grpc::Status)>,
              grpc::Status* sync_status) override {
    std::string chain(request->peer_cert_full_chain().data(), request->peer_cert_full_chain().size());
    std::string target(request->target_name().data(), request->target_name().size());
    absl::Status st = verifyPeerChain(*opts_, chain, target);
    if (st.ok()) {
      *sync_status = grpc::Status::OK;
    } else {
      opts_->RecordFailure(st);
      *sync_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::string(base::Message(st)));
    }
    return true;
  }
  // The check finishes inside Verify, so there is no pending one to cancel.
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  std::shared_ptr<tlsOptions> opts_;
};

// Makes a channel closable by hand. After Close, Channel answers ErrClientConnClosing, but a
// caller that took the channel earlier still holds it open. A second Close changes nothing.
class pelagonConn : public GrpcClientConn {
 public:
  explicit pelagonConn(std::shared_ptr<grpc::Channel> ch) : channel_(std::move(ch)) {}
  absl::Status Close() override {
    // A gRPC channel closes when its last reference goes; dropping ours is the close.
    base::MutexLock l(&mu_);
    channel_.reset();
    return absl::OkStatus();
  }
  absl::StatusOr<std::shared_ptr<grpc::Channel>> Channel() const override {
    base::MutexLock l(&mu_);
    if (!channel_) return ErrClientConnClosing();
    return channel_;
  }

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<grpc::Channel> channel_ ABSL_GUARDED_BY(mu_);
};

// The config, proxy, logger and options members are const and read without a lock; mu_ guards
// conn_ alone. shouldExit_ is atomic so that Exit can be called while Poll runs on another thread.
class pelagonContext : public PelagonContext {
 public:
  pelagonContext(PelagonConfig oc, std::shared_ptr<proxy::ProxyConnConfig> proxy, logging::Logger log,
                 PelagonOptions options)
      : oc_(std::move(oc)), proxyConfig_(std::move(proxy)), log_(std::move(log)), options_(std::move(options)) {}

  // Closes the connection of the latest successful GetConnection, if there was one. The pointer is
  // copied under mu_ and closed outside it, so this lock and the connection's own are not held
  // together.
  void Close() override {
    std::shared_ptr<GrpcClientConn> conn;
    {
      base::MutexLock l(&mu_);
      conn = conn_;
    }
    if (!conn) return;
    if (absl::Status st = conn->Close(); !st.ok()) log_.Error(st, "failed to close connection");
  }
  void Exit() override { shouldExit_.store(true); }

  // Reads the ConfigMap anew on each call. A map without a binaryData object is an error, but a
  // missing key or a non-string value gives an empty string with an OK status, so an unset flag
  // reads like an empty one.
  absl::StatusOr<std::string> GetFeatureFlag(const kube::Client& client, const std::string& key) override {
    nlohmann::json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}};
    RETURN_IF_ERROR(client.Get(base::Context::Background(), {oc_.FeatureFlagNS, oc_.FeatureFlagCM}, &cm));
    auto bd = cm.find("binaryData");
    if (bd == cm.end() || !bd->is_object()) return base::Error("no feature flags are present in feature flag configmap");
    auto v = bd->find(key);
    if (v == bd->end() || !v->is_string()) return std::string();
    return net::Base64Decode(v->get<std::string>());
  }

  // Builds a new client on each call from the same trust settings as GetConnection. Checking for a
  // CA first makes an incomplete config fail here and not in a later handshake.
  absl::StatusOr<std::shared_ptr<net::Client>> GetHTTPClient() override {
    if (oc_.CABundle.empty() && oc_.CABundleData.empty()) return base::Error("empty CA bundle");
    std::string proxyBundlePEM;
    net::TransportOptions topts;
    if (proxyConfig_) {
      log_.Info("using proxy for HTTP communication");
      auto raw = proxyConfig_->GetRawConfig();
      // The proxy's CA is trusted in addition to the service's, since a proxy that ends the TLS
      // session shows a certificate of its own. It counts only when the raw text is present and
      // the proxy config has a root pool.
      if (raw && !raw->CACert.empty() && proxyConfig_->TLS.roots) {
        log_.Info("adding proxy custom root ca into cert pool for HTTP communication");
        proxyBundlePEM = raw->CACert;
      }
      if (proxyConfig_->URL) {
        log_.Info(fmt::format("using reverse proxy URL {} for HTTP communication", proxyConfig_->URL->Redacted()));
        // The dialer captures copies and not this, so it keeps working if the client outlives the
        // context.
        std::string proxyHost = proxyConfig_->URL->host;
        logging::Logger log = log_;
        // The requested address is only logged; the TCP connection goes to the proxy whatever the
        // request asked for.
        topts.dial = [proxyHost, log](const base::Context& ctx, std::string_view address) {
          log.Info(fmt::format("Using rev-proxy dialer context for HTTP client: {}, proxyHost: {}", address, proxyHost));
          return net::DialTcp(ctx, proxyHost);
        };
      }
    }
    auto opts = std::make_shared<tlsOptions>();
    opts->caBundleFilePath = oc_.CABundle;
    opts->caBundlePEM = oc_.CABundleData;
    opts->proxyBundlePEM = proxyBundlePEM;
    opts->log = log_;
    topts.tls.verify_peer = [opts](const std::vector<net::Certificate>& chain, std::string_view server_name) {
      return verifyPeerCerts(*opts, chain, server_name);
    };
    auto transport = net::Transport::New(std::move(topts));
    if (!transport.ok()) return transport.status();
    return std::make_shared<net::Client>(*transport);
  }

  // Runs f, checks for Exit, then sleeps, so f runs at least once even if Exit came first, and an
  // Exit during the sleep takes effect after the next f. A failing f is logged and does not end
  // the loop.
  void Poll(const PollFunc& f) override {
    std::mt19937_64 rng(std::random_device{}());
    for (;;) {
      if (absl::Status st = f(); !st.ok()) log_.Error(st, "");
      if (shouldExit_.load()) return;
      auto wait = oc_.PollInterval;
      // Adds a random share of the interval, from 0 up to PollJitter: with 60 s and 0.5 the wait
      // falls between 60 and 90 s. At 0 or below the plain interval is used.
      if (oc_.PollJitter > 0) {
        std::uniform_real_distribution<double> share(0.0, oc_.PollJitter);
        wait += std::chrono::duration_cast<base::Duration>(oc_.PollInterval * share(rng));
      }
      (void)base::Context::Background().Sleep(wait, *options_.clock);
    }
  }
  bool ShouldExit() const override { return shouldExit_.load(); }

  // Returns only a channel that has reached ready. Each call dials a new channel with its own
  // tlsOptions, so a certificate failure of an earlier dial cannot be reported for this one.
  absl::StatusOr<std::shared_ptr<GrpcClientConn>> GetConnection(const base::Context& ctx) override {
    if (oc_.ServerURL.empty()) return base::Error("no KELMAR endpoint provided");
    if (oc_.CABundle.empty() && oc_.CABundleData.empty()) return base::Error("empty CA bundle");
    if (oc_.ServerName.empty()) return base::Error("server name is not provided");

    grpc::ChannelArguments args;
    // A ping goes out after 10 s of silence; with the 15 s allowed for its answer below, the ping
    // alone gives up a dead peer after about 25 s.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10'000);
    // gRPC also makes this the sockets' TCP_USER_TIMEOUT: a call on a connection whose peer stopped
    // answering (its data or the ping unacknowledged) fails within it and the channel dials anew,
    // instead of waiting on retransmissions for minutes. A live but slow service still
    // acknowledges, so a long call is not cut short.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 15'000);
    // No pings while no call is open: gRPC servers may drop a client that pings too often without
    // calls.
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    // The innermost stage of both chains: gRPC's retries run beneath the interceptors.
    if (absl::Status st = ApplyRetrySettings(options_.retry, &args); !st.ok()) {
      return base::Wrap(st, "could not connect to KELMAR endpoint");
    }

    std::string target = oc_.ServerURL;
    std::string proxyBundlePEM;
    if (proxyConfig_) {
      // With a reverse proxy the socket goes to the proxy while calls keep the service's address
      // as their authority. For a proxy at proxy:8443 and ServerURL svc:443, gRPC dials the first,
      // and the certificate is compared with svc.
      if (proxyConfig_->URL) {
        target = proxyConfig_->URL->host;
        log_.Info(fmt::format("using reverse proxy URL {} for KELMAR communication", target));
        log_.Info(fmt::format("using reverse proxy authority {} for KELMAR communication", oc_.ServerURL));
        args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, oc_.ServerURL);
      } else {
        log_.Info("using transparent proxy for KELMAR communication");
      }
      auto raw = proxyConfig_->GetRawConfig();
      if (raw && !raw->CACert.empty() && proxyConfig_->TLS.roots) {
        log_.Info("adding proxy custom root ca into cert pool");
        proxyBundlePEM = raw->CACert;
      }
    }

    auto opts = std::make_shared<tlsOptions>();
    opts->caBundleFilePath = oc_.CABundle;
    opts->caBundlePEM = oc_.CABundleData;
    opts->proxyBundlePEM = proxyBundlePEM;
    opts->log = log_;

    grpc::experimental::TlsChannelCredentialsOptions topts;
    // Turns off gRPC's own chain and host name checks, which do not know the bundles in opts;
    // Verifier does both through verifyPeerCerts. It must stay installed, as with these two
    // settings nothing else checks the peer.
    topts.set_verify_server_certs(false);
    topts.set_check_call_host(false);
    topts.set_certificate_verifier(grpc::experimental::ExternalCertificateVerifier::Create<Verifier>(opts));
    auto creds = grpc::experimental::TlsCredentials(topts);
    if (!creds) return base::Error("could not connect to KELMAR endpoint: failed to build TLS credentials");

    // The payload flag is asked on every call, as a setting that could change would need.
    const bool unsafeLogPayloads = oc_.UnsafeLogPayloads;
    InterceptorFactories interceptors =
        NewInterceptorChains({.log = log_, .getLogPayload = [unsafeLogPayloads] { return unsafeLogPayloads; }});
    auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(target, creds, args, std::move(interceptors));
    absl::Status st = waitReady(ctx, *channel, *opts);
    if (!st.ok()) return base::Wrap(st, "could not connect to KELMAR endpoint");
    auto conn = std::make_shared<pelagonConn>(channel);
    // conn_ changes only after a ready channel, so a failed dial leaves the earlier connection for
    // Close. A second success replaces the earlier one without closing it; whoever holds that one
    // keeps it open.
    base::MutexLock l(&mu_);
    conn_ = conn;
    return std::shared_ptr<GrpcClientConn>(conn);
  }

 private:
  // Blocks until the channel is ready, bounded by ConnectTimeout and ctx; a transient failure
  // (refused, handshake rejected) ends the wait at once instead of being retried until the end.
  absl::Status waitReady(const base::Context& ctx, grpc::Channel& ch, const tlsOptions& opts) {
    auto [dial_ctx, cancel] = base::Context::WithTimeout(ctx, oc_.ConnectTimeout, options_.clock);
    // The argument true asks an idle channel to start connecting; without it the channel would
    // stay idle until the timeout.
    auto state = ch.GetState(true);
    while (state != GRPC_CHANNEL_READY) {
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        cancel();
        // The channel state says only that the attempt failed, so a recorded certificate error is
        // preferred to the generic text below.
        absl::Status why = opts.LastFailure();
        if (!why.ok()) return why;
        return base::Errorf("connection to {} failed", proxyConfig_ && proxyConfig_->URL ? proxyConfig_->URL->host : oc_.ServerURL);
      }
      if (dial_ctx.Done()) {
        absl::Status err = dial_ctx.Err();
        cancel();
        return err;
      }
      // Wake at least every 100 ms to notice cancellation.
      auto slice = std::min<std::chrono::steady_clock::duration>(dial_ctx.Remaining(std::chrono::hours(1)),
                                                                 std::chrono::milliseconds(100));
      // Returns early once the state differs from the one passed in. With 30 ms left on the dial
      // the slice is 30 ms, otherwise at most 100 ms, so the timeout is not overshot by a full
      // slice.
      ch.WaitForStateChange(state, std::chrono::system_clock::now() + slice);
      state = ch.GetState(true);
    }
    cancel();
    return absl::OkStatus();
  }

  const PelagonConfig oc_;
  const std::shared_ptr<proxy::ProxyConnConfig> proxyConfig_;
  const logging::Logger log_;
  const PelagonOptions options_;
  std::atomic<bool> shouldExit_{false};
  base::Mutex mu_;
  std::shared_ptr<GrpcClientConn> conn_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

absl::Status ErrClientConnClosing() {
  return base::StatusError(absl::StatusCode::kCancelled, "grpc: the client connection is closing");
}

// Runs on gRPC's threads while waitReady may be reading, hence the lock. A later success does not
// clear the entry: it tells what failed last, not the present state.
void tlsOptions::RecordFailure(const absl::Status& st) {
  base::MutexLock l(&mu);
  lastFailure = st;
}

absl::Status tlsOptions::LastFailure() const {
  base::MutexLock l(&mu);
  return lastFailure;
}

// A chain that cannot be parsed is passed on as empty, so it is refused and logged by the same
// check as a peer that sent no certificate.
absl::Status verifyPeerChain(const tlsOptions& opts, std::string_view chain_pem, std::string_view target_name) {
  auto chain = net::ParseCertificatesPem(chain_pem);
  if (!chain.ok()) chain = std::vector<net::Certificate>{};
  return verifyPeerCerts(opts, *chain, target_name);
}

// Accepts the peer only if chain[0] leads to one of the roots and fits the target's host name. The
// pools are built afresh for each handshake, so a CA file replaced on disk counts from the next
// one. Each refusal goes through fail, which logs it and returns it under the same context.
absl::Status verifyPeerCerts(const tlsOptions& opts, const std::vector<net::Certificate>& chain,
                             std::string_view target_name) {
  auto fail = [&](std::string_view context, const absl::Status& cause) {
    opts.log.Error(cause, context);
    return base::Wrap(cause, context);
  };
  if (chain.empty()) return fail("cannot verify the TLS connection", base::Error("empty PeerCertificates received"));
  std::string rootPEM;
  // The file wins when both sources are set, and an unreadable file is an error: there is no
  // fallback to caBundlePEM.
  if (!opts.caBundleFilePath.empty()) {
    auto data = ReadWholeFile(opts.caBundleFilePath);
    if (!data.ok()) return fail("read KELMAR Root CA from file", data.status());
    rootPEM = *data;
  } else {
    rootPEM = opts.caBundlePEM;
    if (rootPEM.empty()) return fail("invalid TLS config", base::Error("no CA bundle provided"));
  }
  net::CertPool roots;
  // A proxy bundle that is set but adds no certificate is refused here, so the error names the
  // proxy setting instead of surfacing later as an unknown issuer.
  if (!opts.proxyBundlePEM.empty() && roots.AppendCertsFromPem(opts.proxyBundlePEM) == 0) {
    return fail("invalid proxy config", base::Error("cannot append proxy TLS root CA bundle to x509.CertPool"));
  }
  // Also catches an empty CA file, which the file branch above lets through.
  if (roots.AppendCertsFromPem(rootPEM) == 0) {
    return fail("invalid KELMAR TLS config", base::Error("cannot append KELMAR TLS root CA bundle to x509.CertPool"));
  }
  net::CertPool intermediates;
  // The peer's own certificate comes first; the others may help to build the path but are not
  // trusted as roots.
  for (size_t i = 1; i < chain.size(); ++i) intermediates.Add(chain[i]);
  // The handshake's name is the authority's host part.
  std::string host(target_name);
  // "svc.test:443" becomes "svc.test"; a name that does not split is used whole.
  if (auto hp = net::SplitHostPort(target_name); hp.ok()) host = hp->first;
  net::VerifyOptions vo;
  vo.roots = &roots;
  vo.intermediates = &intermediates;
  vo.dns_name = host;
  if (absl::Status st = net::VerifyCertificate(chain[0], vo); !st.ok()) return fail("verify TLS connection", st);
  return absl::OkStatus();
}

// POD_NAMESPACE wins unless it is unset or empty; otherwise the content of the file at path is
// returned as it stands.
absl::StatusOr<std::string> getPodNamespace(const std::string& path) {
  if (const char* env = std::getenv("POD_NAMESPACE"); env != nullptr && *env != '\0') return std::string(env);
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  // A missing file leaves ec clear and is handled below; a set ec means the lookup itself failed,
  // for example on a directory that may not be searched.
  if (ec) return base::Wrap(base::Error(ec.message()), "check namespace file");
  if (!exists) {
    return base::Wrap(base::Errorf("stat {}: no such file or directory", path),
                      "not running in-cluster, please set environment variable 'POD_NAMESPACE'");
  }
  auto data = ReadWholeFile(path);
  if (!data.ok()) return base::Wrap(data.status(), "read namespace file");
  return *data;
}

// A failed namespace lookup, as when running outside a cluster, is ignored and leaves
// FeatureFlagNS as the struct initialises it.
PelagonConfig DefaultPelagonConfig() {
  PelagonConfig c;
  if (auto ns = getPodNamespace(kServiceAccountNamespaceFile); ns.ok()) c.FeatureFlagNS = *ns;
  return c;
}

// The flags write through pointers into this object, so it must stay in place until parsing is
// done. CABundleData has no flag: a config filled from the command line alone needs --orvex-ca to
// get past GetConnection.
std::unique_ptr<base::FlagSet> PelagonConfig::Flags() {
  PelagonConfig d = DefaultPelagonConfig();
  auto fs = std::make_unique<base::FlagSet>("orvex", base::FlagSet::ErrorHandling::kExit);
  fs->StringVar(&ServerURL, "server", d.ServerURL, "The endpoint of the service.");
  fs->StringVar(&ServerName, "server-name", "",
                "The expected x509 name of the service (default: same as the --server).");
  fs->StringVar(&CABundle, "orvex-ca", "", "Path to the ORVEX CA bundle used to verify the server TLS connection.");
  fs->DurationVar(&ConnectTimeout, "connect-timeout", d.ConnectTimeout, "Connection timeout.");
  fs->DurationVar(&PollInterval, "poll-interval", d.PollInterval, "Poll interval to ORVEX.");
  fs->Float64Var(&PollJitter, "poll-jitter", d.PollJitter, "Jitter for poll to ORVEX.");
  fs->BoolVar(&UnsafeLogPayloads, "unsafe-log-payloads", d.UnsafeLogPayloads,
              "Log full request/response payloads (unsafe, may contain secrets).");
  fs->StringVar(&FeatureFlagCM, "feature-flag-configmap", d.FeatureFlagCM, "The name of orvex feature flags configmap.");
  fs->StringVar(&FeatureFlagNS, "feature-flag-namespace", d.FeatureFlagNS,
                "The namespace for orvex feature flags configmap.");
  return fs;
}

// Checks nothing and does not dial, so a bad config shows up at the first GetConnection or
// GetHTTPClient. A null proxy means a direct connection.
std::shared_ptr<PelagonContext> NewPelagonContext(PelagonConfig config, std::shared_ptr<proxy::ProxyConnConfig> proxy,
                                                  logging::Logger log, PelagonOptions options) {
  return std::make_shared<pelagonContext>(std::move(config), std::move(proxy), std::move(log), std::move(options));
}

}  // namespace pelagon
