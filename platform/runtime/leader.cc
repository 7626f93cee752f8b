#include "platform/runtime/leader.h"

#include <unistd.h>

#include <random>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/kube/object.h"
#include "platform/runtime/metrics.h"

namespace runtime {
namespace {

// metav1.MicroTime: RFC 3339 with microseconds, UTC.
std::string MicroTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(secs)), micros);
}

metrics::Gauge& MasterStatus(const std::string& name) {
  return metrics::Global()
      .Add("leader_election_master_status",
           "Gauge of if the reporting system is master of the relevant lease, 0 indicates backup, 1 indicates master. "
           "'name' is the string used to identify the lease. Please make sure to group by name.",
           metrics::Family::Kind::kGauge, {"name"})
      .GaugeFor({name});
}

// A Lease field as text, read leniently: "" when absent or null, and the JSON text of a value of
// another type, so that a malformed holder still reads as held (by someone unknown) and any
// change of it still counts as a change.
std::string SpecText(const kube::Object& lease, std::string_view key) {
  const kube::Object* v = kube::NestedField(lease, {"spec", key});
  if (v == nullptr || v->is_null()) return "";
  if (auto s = kube::NestedString(lease, {"spec", key})) return *s;
  return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string DefaultLeaderIdentity() {
  char host[256] = {0};
  gethostname(host, sizeof(host) - 1);
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    id += kHex[rd() % 16];
  }
  return std::string(host) + "_" + id;
}

std::chrono::milliseconds AttemptTimeout(const LeaderElectionConfig& config) {
  if (config.attempt_timeout.count() > 0) return config.attempt_timeout;
  return std::min<std::chrono::milliseconds>(std::max(config.renew_deadline / 4, config.retry_period),
                                             std::chrono::seconds(5));
}

LeaderElector::LeaderElector(kube::Client client, LeaderElectionConfig config, logging::Logger logger)
    : client_(std::move(client)), config_(std::move(config)), logger_(std::move(logger)) {
  if (config_.identity.empty()) config_.identity = DefaultLeaderIdentity();
}

bool LeaderElector::TryAcquireOrRenew(const base::Context& ctx) {
  auto now_wall = config_.clock->Now();
  auto now = config_.clock->SteadyNow();
  int lease_seconds = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(config_.lease_duration).count());
  kube::Object lease = {{"apiVersion", "coordination.k8s.io/v1"}, {"kind", "Lease"}};
  absl::Status got = client_.Get(ctx, {config_.namespace_, config_.name}, &lease);
  if (kube::IsNotFound(got)) {
    kube::Object fresh = {
        {"apiVersion", "coordination.k8s.io/v1"},
        {"kind", "Lease"},
        {"metadata", {{"name", config_.name}, {"namespace", config_.namespace_}}},
        {"spec",
         {{"holderIdentity", config_.identity},
          {"leaseDurationSeconds", lease_seconds},
          {"acquireTime", MicroTime(now_wall)},
          {"renewTime", MicroTime(now_wall)},
          {"leaseTransitions", 0}}}};
    absl::Status created = client_.Create(ctx, &fresh);
    if (!created.ok()) {
      logger_.Error(created, "error initially creating leader election record");
      last_failure_ = base::Wrap(created, "error initially creating leader election record");
      return false;
    }
    observed_holder_ = config_.identity;
    observed_renew_time_ = SpecText(fresh, "renewTime");  // as the server stored it
    observed_at_ = now;
    return true;
  }
  if (!got.ok()) {
    logger_.Error(got, "error retrieving resource lock", "lock", config_.namespace_ + "/" + config_.name);
    last_failure_ = base::Wrap(got, "error retrieving resource lock");
    return false;
  }
  std::string holder = SpecText(lease, "holderIdentity");
  std::string renew_time = SpecText(lease, "renewTime");
  if (holder != observed_holder_ || renew_time != observed_renew_time_) {
    observed_holder_ = holder;
    observed_renew_time_ = renew_time;
    observed_at_ = now;
  }
  bool held_by_other = !holder.empty() && holder != config_.identity;
  if (held_by_other && observed_at_ + config_.lease_duration > now) {  // still valid
    last_failure_ = base::Errorf("lease held by {}", holder);
    return false;
  }

  kube::Object updated = lease;
  kube::SetNestedField(updated, config_.identity, {"spec", "holderIdentity"});
  kube::SetNestedField(updated, lease_seconds, {"spec", "leaseDurationSeconds"});
  kube::SetNestedField(updated, MicroTime(now_wall), {"spec", "renewTime"});
  if (holder != config_.identity) {
    kube::SetNestedField(updated, MicroTime(now_wall), {"spec", "acquireTime"});
    // Every change of hands counts, a takeover of a released lease included.
    int64_t before = kube::NestedInt(lease, {"spec", "leaseTransitions"}).value_or(0);
    kube::SetNestedField(updated, before + 1, {"spec", "leaseTransitions"});
  }
  absl::Status written = client_.Update(ctx, &updated);  // carries the resourceVersion: a race gives 409
  if (!written.ok()) {
    if (!kube::IsConflict(written)) logger_.Error(written, "Failed to update lock");
    last_failure_ = base::Wrap(written, "failed to update lock");
    return false;
  }
  observed_holder_ = config_.identity;
  observed_renew_time_ = SpecText(updated, "renewTime");
  observed_at_ = now;
  return true;
}

bool LeaderElector::Attempt(const base::Context& ctx) {
  // A request cut off by this bound takes its connection with it (the transport never pools a
  // connection it gave up on), so the next attempt dials anew.
  auto [attempt_ctx, cancel] = base::Context::WithTimeout(ctx, AttemptTimeout(config_), config_.clock);
  bool held = TryAcquireOrRenew(attempt_ctx);
  cancel();
  return held;
}

void LeaderElector::Release() {
  // The run context has ended: the release gets a short budget of its own, inside the process's
  // stop budget, so on the real clock whatever clock the election runs on.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  kube::Object lease = {{"apiVersion", "coordination.k8s.io/v1"}, {"kind", "Lease"}};
  absl::Status got = client_.Get(ctx, {config_.namespace_, config_.name}, &lease);
  if (!got.ok() || kube::NestedString(lease, {"spec", "holderIdentity"}) != config_.identity) {
    cancel();
    return;
  }
  auto now = MicroTime(config_.clock->Now());
  kube::SetNestedField(lease, "", {"spec", "holderIdentity"});
  kube::SetNestedField(lease, 1, {"spec", "leaseDurationSeconds"});
  kube::SetNestedField(lease, now, {"spec", "acquireTime"});
  kube::SetNestedField(lease, now, {"spec", "renewTime"});
  absl::Status written = client_.Update(ctx, &lease);
  cancel();
  if (!written.ok()) {
    logger_.Error(written, "Failed to release lock");
    return;
  }
  logger_.Info("released leader lease", "lock", config_.namespace_ + "/" + config_.name);
}

absl::Status LeaderElector::Run(const base::Context& ctx,
                                const std::function<void(const base::Context& leading)>& on_started) {
  MasterStatus(config_.name).Set(0);
  std::mt19937_64 rng{std::random_device{}()};
  auto jittered = [&] {
    double factor = 1 + std::uniform_real_distribution<double>(0, 1.2)(rng);
    return std::chrono::duration_cast<std::chrono::milliseconds>(config_.retry_period * factor);
  };
  std::string lock = config_.namespace_ + "/" + config_.name;
  logger_.Info("attempting to acquire leader lease", "lock", lock);
  while (!Attempt(ctx)) {
    if (!ctx.Sleep(jittered(), *config_.clock)) return absl::OkStatus();
  }
  logger_.Info("successfully acquired lease", "lock", lock);
  leader_ = true;
  MasterStatus(config_.name).Set(1);

  auto [leading_ctx, stop_leading] = base::Context::WithCancel(ctx);
  std::thread leader_work([&, lc = leading_ctx] { on_started(lc); });

  absl::Status result;
  auto last_renew = config_.clock->SteadyNow();
  while (ctx.Sleep(config_.retry_period, *config_.clock)) {
    auto [renew_ctx, cancel_renew] = base::Context::WithTimeout(ctx, config_.renew_deadline, config_.clock);
    bool renewed = false;
    last_failure_ = absl::OkStatus();
    while (!renew_ctx.Done()) {
      auto started = config_.clock->SteadyNow();
      if (Attempt(renew_ctx)) {
        renewed = true;
        break;
      }
      auto now = config_.clock->SteadyNow();
      if (now - last_renew > config_.renew_deadline) break;
      // Attempts start a retry period apart: one that used up its bound on a dead connection is
      // followed at once, so that a network back in time is used in time.
      auto spent = now - started;
      if (spent < config_.retry_period &&
          !renew_ctx.Sleep(std::chrono::duration_cast<base::Context::Clock::duration>(config_.retry_period - spent),
                           *config_.clock)) {
        break;
      }
    }
    if (ctx.Done()) break;
    if (!renewed) {
      if (!observed_holder_.empty() && observed_holder_ != config_.identity) {
        logger_.Info("leader lease taken by another holder", "lock", lock, "holder", observed_holder_);
      }
      logger_.Info("failed to renew lease", "lock", lock);
      // The process ends on this error: it says why, not only that.
      result = base::Errorf("leader election lost: failed to renew lease {}: {}", lock,
                            last_failure_.ok() ? fmt::format("not renewed within {}ms", config_.renew_deadline.count())
                                               : base::Message(last_failure_));
      break;
    }
    last_renew = config_.clock->SteadyNow();
  }
  leader_ = false;
  MasterStatus(config_.name).Set(0);
  stop_leading();
  leader_work.join();
  // Only after every leader-only task has ended, so that two leaders never run side by side.
  if (result.ok() && config_.release_on_cancel) Release();
  return result;
}

}  // namespace runtime
